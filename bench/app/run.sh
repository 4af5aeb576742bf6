#!/usr/bin/env bash
# The whole program in its window, on an X server of its own.
# Usage: bench/app/run.sh <absolute build dir>
#   VELKIN_BENCH_BEFORE=<folder>  also measure the build in that folder (its
#                                 velkin_test_app and asset files), listed first
#   VELKIN_BENCH_SKIP_1B=1        leave out the 1B-class model (2.5 GB, written
#                                 into the build folder on the first run)
#   VELKIN_BENCH_ROUNDS=N         medians of N replies and prompts per figure (default 1)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: run.sh <build dir>}
programs=()
if [ -n "${VELKIN_BENCH_BEFORE:-}" ]; then programs+=("before=$VELKIN_BENCH_BEFORE"); fi
programs+=("current=$build/tests/host/velkin_test_app")
large="$build/bench/app/model-1b"
if [ "${VELKIN_BENCH_SKIP_1B:-0}" = 1 ]; then large=none; fi
exec "$root/tests/support/own-display.sh" "$build/bench/app/app_bench" "$build/bench/engine/model" "$large" \
  "${programs[@]}"
