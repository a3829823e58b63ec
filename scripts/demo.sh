#!/usr/bin/env bash
# Runs the main program of a built tree: the view server when it exists,
# else the runtime demonstration.
set -euo pipefail
tree=${1:-build/release}
if [ -x "$tree/bin/ksdemo" ]; then
  exec "$tree/bin/ksdemo" --demo
fi
echo "nothing to demonstrate yet in $tree" >&2
exit 1
