#!/usr/bin/env bash
# The long sweeps at their full size, which `make test` samples: each test
# alone in a process of its own (without CTest's limit), the environment
# switching its sweep or stream to its full size. Stops at the
# first failure. Run from the top of the tree on a built debug tree
# (`make soak` builds it first): scripts/soak.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/debug}
fuzz_seconds=${SOAK_FUZZ_SECONDS:-600}
# program (under the build tree), test filter, environment
runs=(
    "tests/cmd/lensd/test_cmd_lensd|CrashSweep*:LensdSpecSweep*:LensdWsLoadSweep*:LensdBeginSweep*|VLM_NS_SWEEP=full"
    "tests/cmd/lensd/test_cmd_lensd|RecoverySweep*|VLM_FULL_RECOVERY_SWEEP=1"
    "tests/view/server/test_view_server|ReloadCrash*|VLM_FULL_RELOAD_SWEEP=1"
    "tests/runtime/ct/test_runtime_ct|CtCrash*|CT_CRASH_LONG=1"
    "tests/cmd/lensd/test_cmd_lensd|LensdFuzz.*|VLM_FUZZ_SECONDS=$fuzz_seconds"
    "tests/cmd/lensmount/test_cmd_lensmount|LensMountDiff.*|VLM_DIFF_STEPS=800"
    "tests/cmd/lensmount/test_cmd_lensmount|LensMountGit.*|VLM_GIT_DIRS=40"
)
for run in "${runs[@]}"; do
    IFS='|' read -r program filter env <<<"$run"
    tests=$("$build/$program" --gtest_list_tests --gtest_filter="$filter" |
        awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
    for t in $tests; do
        echo "== $t ($env)"
        (cd "$build/$(dirname "$program")" && env $env "./$(basename "$program")" --gtest_filter="$t")
    done
done
echo "== the mount against a plain directory"
make soak-mount
