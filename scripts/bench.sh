#!/usr/bin/env bash
# Builds the benchmark programs (preset linux-bench) and runs them: Google
# Benchmark's lines for every run, then the table of figures, each a ratio
# of two runs measured side by side, with its bound; then the threads
# benchmark's speed-up table and its bounds.
#   scripts/bench.sh [BUILD_DIR] [-- google-benchmark options]
# BUILD_DIR defaults to build/linux-bench. The ~100 MB CSV sheet is written
# into BUILD_DIR and deleted when the program ends. The exit code is the
# number of figures and bounds missed (0: all met).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/linux-bench"
if [[ $# -gt 0 && "$1" != "--" ]]; then
  build="$(realpath -m "$1")"
  shift
fi
[[ $# -gt 0 && "$1" == "--" ]] && shift

cmake --preset linux-bench -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target quiblon_bench quiblon_threads_bench -j"$(nproc)"

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
missed=0
QUIBLON_BENCH_DIR="$build" "$build/bin/quiblon_bench" "$@" || missed=$?
# Then the recalculation on 1, 2, 4, 8 threads and all cores, with its own bounds.
"$build/bin/quiblon_threads_bench" || missed=$((missed + $?))
exit "$missed"
