#!/usr/bin/env bash
# Runs `make test` as CI does on a busy machine: on two cores (TEST_CORES,
# default 0,1) with two jobs, while one busy process spins on each other
# core of the machine for the whole run. Prints the time taken and the load
# average at the start and the end; exits with make's status. The busy
# processes go with the run, however it ends.
set -euo pipefail
cd "$(dirname "$0")/.."
cores=${TEST_CORES:-0,1}
all=$(nproc --all)
busy=()
stop_busy() { [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true; }
trap stop_busy EXIT
for ((c = 0; c < all; c++)); do
    case ",$cores," in *",$c,"*) continue ;; esac
    taskset -c "$c" sh -c 'while :; do :; done' &
    busy+=($!)
done
jobs=$(taskset -c "$cores" nproc)
echo "test-busy: make test on cores $cores ($jobs jobs), ${#busy[@]} busy cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s)
status=0
taskset -c "$cores" make test JOBS="$jobs" || status=$?
end=$(date +%s)
echo "test-busy: status $status after $(( (end - start) / 60 )) min $(( (end - start) % 60 )) s; load $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
