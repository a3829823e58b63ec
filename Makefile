# Front door: `make test` and `make demo` do all the set-up they need.
JOBS      ?= $(shell nproc)
DEBUG_DIR := build/debug
REL_DIR   := build/release

.PHONY: test test-whole test-busy demo deps debug release bench clean fuzz-mount soak-mount soak

deps:
	@scripts/setup-deps.sh

debug: deps
	cmake -S . -B $(DEBUG_DIR) -DCMAKE_BUILD_TYPE=Debug -DVLM_SANITIZE=ON
	cmake --build $(DEBUG_DIR) -j $(JOBS)

release: deps
	cmake -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=OFF
	cmake --build $(REL_DIR) -j $(JOBS)

# Each test program runs whole in one process, the longest as a few
# processes of whole suites (docs/testing.md, "Running tests").
test: debug
	cd $(DEBUG_DIR) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The programs that make test runs in parts, each run whole.
test-whole: debug
	cd $(DEBUG_DIR) && ctest -C Whole -L whole --output-on-failure --no-tests=error -j $(JOBS)

# make test as CI runs it on a busy machine (docs/testing.md, "On a busy
# machine"): on the two cores TEST_CORES (0,1) with two jobs, one busy
# process spinning on each other core for the whole run.
test-busy:
	@scripts/test-busy.sh

# What scripts/demo.sh runs (the target demo_programs of CMakeLists.txt:
# the view server, its dumper and dictionary, the view client, the mount and
# the repository test double), in one call of the build tool; the rest of
# the tree (the benchmarks among it) is not built for the demo.
demo: deps
	cmake -S . -B $(REL_DIR) -DCMAKE_BUILD_TYPE=Release -DVLM_BUILD_TESTS=OFF
	cmake --build $(REL_DIR) -j $(JOBS) --target demo_programs
	@scripts/demo.sh $(REL_DIR)

# The mount's replies fuzzed for long (docs/testing.md, "The mount behind a
# hostile server"): VLM_MOUNT_FUZZ_ROUNDS rounds (2000) from VLM_MOUNT_FUZZ_SEED (1).
fuzz-mount: debug
	cd $(DEBUG_DIR) && VLM_MOUNT_FUZZ_ROUNDS=$${VLM_MOUNT_FUZZ_ROUNDS:-2000} \
		./tests/cmd/lensmount/test_cmd_lensmount --gtest_filter='LensMountFuzz.*'

# The mount judged against a plain directory for longer (docs/testing.md,
# "The mount against a plain directory" and "The mount under processes at
# once"): per seed from SOAK_FROM on, SOAK_SEEDS in all, a stream of
# SOAK_STEPS calls with lensd restarted under calls (the known faults as
# VLM_DIFF_FAULTS says), then the concurrent checker's tests with
# SOAK_CONC_PROCS processes, SOAK_CONC_ROUNDS rounds of SOAK_CONC_OPS steps
# each. Stops at the first difference or violation.
SOAK_SEEDS ?= 20
SOAK_STEPS ?= 5000
SOAK_FROM  ?= $(shell date +%s)
SOAK_CONC_PROCS  ?= 8
SOAK_CONC_ROUNDS ?= 6
SOAK_CONC_OPS    ?= 1500
soak-mount: debug
	@cd $(DEBUG_DIR) && for i in $$(seq 0 $$(($(SOAK_SEEDS) - 1))); do \
	    seed=$$(($(SOAK_FROM) + i)); echo "== seed $$seed"; \
	    VLM_DIFF_SEED=$$seed VLM_DIFF_STEPS=$(SOAK_STEPS) tests/cmd/lensmount/test_cmd_lensmount \
	        --gtest_filter=LensMountDiff.ServerRestartsUnderCallsLoseNothing || exit 1; \
	    VLM_CONC_SEED=$$seed VLM_CONC_PROCS=$(SOAK_CONC_PROCS) VLM_CONC_ROUNDS=$(SOAK_CONC_ROUNDS) \
	        VLM_CONC_OPS=$(SOAK_CONC_OPS) tests/cmd/lensmount/test_cmd_lensmount \
	        --gtest_filter='LensMountConcurrent.*' || exit 1; \
	done

# The long sweeps at full size, each test alone (docs/testing.md, "Soak
# runs"), then soak-mount; SOAK_FUZZ_SECONDS (600) of the protocol fuzz test.
soak: debug
	@scripts/soak.sh $(DEBUG_DIR)

bench: release
	@for b in $(REL_DIR)/bench/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build
