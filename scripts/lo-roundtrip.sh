#!/usr/bin/env bash
# Round trip through LibreOffice: xllhost computes the books and writes them
# as one .xlsx; LibreOffice opens that file (keeping its saved results: see
# excel-copy in lo_roundtrip.py) and writes every sheet as CSV, once with
# values and once with formulas; every cell is compared with what xllhost
# computed. Needs LibreOffice; not run by CI. Exit code 0 when all agree.
#   scripts/lo-roundtrip.sh [--host XLLHOST] BOOK...   (default: the examples)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
host="$root/build/linux-release/bin/xllhost"
if [[ $# -ge 2 && "$1" == "--host" ]]; then
  host="$(realpath "$2")"
  shift 2
fi
if [[ $# -eq 0 ]]; then
  set -- "$root"/examples/Functions.csv "$root"/examples/Joins.csv \
    "$root"/examples/Lookup.csv "$root"/examples/Circles.csv
fi
[[ -x "$host" ]] || { echo "no xllhost at $host (build it, or pass --host)" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quiblon-lo-roundtrip.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# xllhost's side, from the original books. Exit code 3 (a problem in a
# book) still computes everything, so the comparison goes on.
calc() { "$host" calc "$@" || [[ $? -eq 3 ]]; }
mkdir -p "$work/lo"
calc "$@" --out "$work/out.xlsx"
calc "$@" --out "$work/values"
calc "$@" >"$work/listing.tsv"
echo "xllhost on its own output:"
calc "$work/out.xlsx" --expect-saved >/dev/null

# LibreOffice's side: CSV tokens are separator, quote, UTF-8, first line,
# cell formats, language, quoted as text, special numbers, as shown,
# formulas, trim spaces, sheet (-1: every sheet, as FILE-SHEET.csv).
profile="$(bash "$root/scripts/lo-profile.sh" "$work/profile" never)"
python3 "$root/scripts/lo_roundtrip.py" excel-copy "$work/out.xlsx" "$work/lo/out.xlsx"
for kind in values formulas; do
  formulas=false
  [[ $kind == formulas ]] && formulas=true
  soffice "$profile" --headless --norestore --convert-to \
    "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,$formulas,false,-1" \
    --outdir "$work/lo-$kind" "$work/lo/out.xlsx" >/dev/null
done

python3 "$root/scripts/lo_roundtrip.py" compare "$work/out.xlsx" "$work/listing.tsv" "$work/values" \
  "$work/lo-values" "$work/lo-formulas"
