#!/usr/bin/env bash
# Load check of xllhost: a workbook of formula cells calling the add-in
# (CircleArea on every row, Sumrange on every row, a few FASTLOOKUP),
# recalculated once and ten times in one process; prints the time and the
# peak resident memory of each run. Memory must stay flat: the ten-times
# run should need no more than the single one, give or take a few MB.
#
#   scripts/load-check.sh [BUILD_DIR] [FORMULA_CELLS]
#     BUILD_DIR      a configured build (default build/linux-release)
#     FORMULA_CELLS  formula cells in the workbook (default 1000000)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/linux-release}
cells=${2:-1000000}
xllhost=$build/bin/xllhost
if [[ ! -x $xllhost || ! -f $build/bin/QUIBLON.xll ]]; then
  echo "load-check: no xllhost and QUIBLON.xll in $build/bin (build it first)" >&2
  exit 2
fi
if [[ ! -x /usr/bin/time ]]; then
  echo "load-check: needs /usr/bin/time (GNU time)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
book=$work/Load.csv
lookups=10
# Two formula cells per row; the lookups (quoted: they hold commas) go into
# column D of the first rows.
rows=$(((cells - lookups) / 2))
awk -v rows="$rows" -v lookups="$lookups" 'BEGIN {
  for (r = 1; r <= rows; r++) {
    line = r "," "=CircleArea(A" r ")," "=Sumrange(A" r ":B" r ")"
    if (r <= lookups) line = line ",\"=FASTLOOKUP(" (r * 7) ",A1:B1000,1,2)\""
    else line = line ","
    print line
  }
}' > "$book"
total=$((rows * 2 + lookups))
echo "workbook: $rows rows, $total formula cells ($(du -h "$book" | cut -f1))"

measure() {
  local repeat=$1 log=$work/time-$1.txt
  local code=0
  /usr/bin/time -f "%e %M" -o "$log" "$xllhost" calc --repeat "$repeat" "$book" \
    > "$work/out-$repeat.txt" || code=$?
  if ((code != 0)); then
    echo "load-check: xllhost calc --repeat $repeat exited with $code" >&2
    exit 1
  fi
  read -r seconds kilobytes < <(tail -n 1 "$log")
  printf 'repeat %2d: %6.2f s, peak RSS %7.1f MB\n' "$repeat" "$seconds" "$(echo "$kilobytes / 1024" | bc -l)"
  echo "$kilobytes" > "$work/rss-$repeat"
}

measure 1
measure 10
one=$(cat "$work/rss-1")
ten=$(cat "$work/rss-10")
printf 'growth from 1 to 10 recalculations: %+.1f MB\n' "$(echo "($ten - $one) / 1024" | bc -l)"
if ! cmp -s "$work/out-1.txt" "$work/out-10.txt"; then
  echo "load-check: the values after 10 recalculations differ from those after 1" >&2
  exit 1
fi
