#!/usr/bin/env bash
# Remakes examples/Quiblon.xlsx: xllhost recalculates the example's CSV
# sheets with QUIBLON.xll and writes them as one workbook, each formula cell
# with its computed value saved; the run fails unless those values are
# examples/expected.csv. Then checks that xllhost reads the file back to
# the same saved values, and (when it is installed) that LibreOffice reads
# every value and formula of it as xllhost has them.
#   scripts/make-example-xlsx.sh [XLLHOST]   (default build/linux-release)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
host="$(realpath "${1:-$root/build/linux-release/bin/xllhost}")"
cd "$root"
sheets=(examples/Functions.csv examples/Joins.csv examples/Lookup.csv examples/Circles.csv)
book=examples/Quiblon.xlsx

"$host" calc "${sheets[@]}" --expect examples/expected.csv --out "$book" >/dev/null
"$host" calc "$book" --expect-saved --expect examples/expected.csv >/dev/null
echo "wrote $book; its saved values are examples/expected.csv"

# The same sheets through LibreOffice: every value and formula as xllhost has them.
if command -v soffice >/dev/null; then
  bash scripts/lo-roundtrip.sh --host "$host" "${sheets[@]}"
fi
