#!/usr/bin/env bash
# The everyday-functions benchmark: builds xllhost (preset linux-bench),
# generates a 100000-row workbook of IF, VLOOKUP, XLOOKUP, SUMIFS, COUNTIF,
# ROUND, TEXT, DATE and LEFT formulas, recalculates it with xllhost and with
# LibreOffice, checks that every formula cell agrees and prints the times
# against their bound (bench/README.md). Needs LibreOffice; not run by CI.
# The exit code is the number of failed checks (values, bound).
#   [JOBS=N] scripts/bench-functions.sh [BUILD_DIR] [--keep] [--each]
set -euo pipefail

command -v soffice >/dev/null || { echo "$0: needs LibreOffice (soffice)" >&2; exit 2; }
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/linux-bench"
if [[ $# -gt 0 && "$1" != --* ]]; then
  build="$(realpath -m "$1")"
  shift
fi

cmake --preset linux-bench -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target xllhost QUIBLON XLCall32 -j"${JOBS:-$(nproc)}"

work="$(mktemp -d "${TMPDIR:-/tmp}/quiblon-bench-functions.XXXXXX")"
trap 'rm -rf "$work/profile"' EXIT
profile="$(bash "$root/scripts/lo-profile.sh" "$work/profile")"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
soffice --version | head -1
python3 "$root/scripts/bench_functions.py" --bin "$build/bin" --work "$work" \
  --profile="$profile" "$@"
