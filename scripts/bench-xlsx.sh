#!/usr/bin/env bash
# The .xlsx benchmark: builds xllhost and quiblon_xml_floor (preset
# linux-bench), generates a 100000 x 10 workbook and the same data as CSV,
# and prints xllhost's figures against LibreOffice, the floor and the CSV
# path (bench/README.md). Needs LibreOffice, unzip and GNU time; not run by
# CI. The exit code is the number of figures that missed their bound.
#   [JOBS=N] scripts/bench-xlsx.sh [BUILD_DIR] [--keep]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/linux-bench"
if [[ $# -gt 0 && "$1" != --* ]]; then
  build="$(realpath -m "$1")"
  shift
fi

cmake --preset linux-bench -S "$root" -B "$build" >/dev/null
cmake --build "$build" --target xllhost QUIBLON XLCall32 quiblon_xml_floor -j"${JOBS:-$(nproc)}"

work="$(mktemp -d "${TMPDIR:-/tmp}/quiblon-bench-xlsx.XXXXXX")"
keep=false
[[ $# -gt 0 && "$1" == --keep ]] && keep=true
if $keep; then
  trap 'rm -rf "$work/profile"; echo "kept the generated files in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
profile="$(bash "$root/scripts/lo-profile.sh" "$work/profile")"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
python3 "$root/scripts/bench_xlsx.py" --bin "$build/bin" --work "$work" --profile="$profile"
