#!/usr/bin/env bash
# Recalculates every workbook that Microsoft Excel saved (../shared/excel-workbooks,
# less the files its NOTICE.txt excludes) with `calc --expect-saved --report`
# and prints, as Markdown, how many formula cells agree with Excel's saved
# values: per folder and per file, for the cells whose formulas (and every
# formula they read) use only functions of the given tier, and every such
# cell that differs. Volatile cells are counted apart.
# Usage: excel-agreement.sh [--xllhost PROGRAM] [--books DIR] [--tier 1|2] [--tolerance REL]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
xllhost=$root/build/linux-release/bin/xllhost
books=$root/../shared/excel-workbooks
tier=1
tolerance=1e-9
while [ $# -gt 0 ]; do
  case "$1" in
    --xllhost) xllhost=${2:?}; shift 2 ;;
    --books) books=${2:?}; shift 2 ;;
    --tier) tier=${2:?}; shift 2 ;;
    --tolerance) tolerance=${2:?}; shift 2 ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "excel-agreement: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$xllhost" ] || { echo "excel-agreement: no program $xllhost (build linux-release first)" >&2; exit 2; }
[ -d "$books" ] || { echo "excel-agreement: no folder $books" >&2; exit 2; }
functions=$books/../excel-functions.tsv
[ -f "$functions" ] || { echo "excel-agreement: no list $functions" >&2; exit 2; }

# The files whose saved values are not Excel's (NOTICE.txt).
excluded=" calc_tests/LOOKUP_AND_REFERENCE/XMATCH_arrays.xlsx docs/CHOOSE.xlsx libreoffice_888_example.xlsx
  openpyxl_example.xlsx calc_tests/STATISTICAL/GEOMEAN.xlsx calc_tests/array_in_scalar_repro.xlsx
  missing_r_on_row.xlsx shared_formula_volatile.xlsx "

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The functions of tiers up to the one asked for, one name a line.
awk -F'\t' -v tier="$tier" 'NR > 1 && $3 != "none" && $3 <= tier { split($1, w, " "); print w[1] }' \
  "$functions" >"$work/tier"

: >"$work/all.tsv"
while IFS= read -r book; do
  rel=${book#"$books"/}
  case "$excluded" in *" $rel "*) continue ;; esac
  timeout 300 "$xllhost" calc --expect-saved --tolerance "$tolerance" --report "$work/one.tsv" \
    "$book" >/dev/null 2>&1
  [ -f "$work/one.tsv" ] || { echo "excel-agreement: $rel gave no report" >&2; continue; }
  awk -F'\t' -v OFS='\t' -v file="$rel" 'NR > 1 { print file, $0 }' "$work/one.tsv" >>"$work/all.tsv"
  rm -f "$work/one.tsv"
done < <(find "$books" -name '*.xlsx' | LC_ALL=C sort)

# Columns of all.tsv: file sheet cell outcome functions formula saved computed.
awk -F'\t' -v tier="$tier" -v tol="$tolerance" '
  FILENAME == ARGV[1] { known[$1] = 1; next }
  # Whether every function of the list, and every name called in the
  # formula text (a formula the engine could not read has no list), is of
  # the tier.
  function inTier(list, formula,   n, i, f, t, name) {
    n = split(list, f, ",")
    for (i = 1; i <= n; i++) if (!(f[i] in known)) return 0
    t = toupper(formula)
    gsub(/"[^"]*"/, "", t)
    while (match(t, /[A-Z_][A-Z0-9_.]*\(/)) {
      name = substr(t, RSTART, RLENGTH - 1)
      t = substr(t, RSTART + RLENGTH)
      sub(/^(_XLFN\.|_XLWS\.|_XLUDF\.)+/, "", name)
      if (!(name in known)) return 0
    }
    return 1
  }
  # Sorts the keys of `set` into out[1..n] (POSIX awk has no asorti).
  function sortedKeys(set, out,   n, k, i, j, t) {
    n = 0
    for (k in set) out[++n] = k
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && out[j - 1] > out[j]; j--) { t = out[j]; out[j] = out[j - 1]; out[j - 1] = t }
    return n
  }
  function folder(file,   d) {
    if (file ~ /^(ARABIC_ROMAN|FLOOR_CEILING)\.xlsx$/ || file ~ /\/(ARABIC_ROMAN|FLOOR_CEILING)\.xlsx$/) return file
    d = file; sub(/\/[^\/]*$/, "", d)
    return d == file ? "." : d
  }
  {
    file = $1; f = folder(file)
    if ($4 == "volatile") { vol[f]++; next }
    if ($4 == "unsaved") next
    if (!inTier($5, $6)) { other[f]++; next }
    cells[f]++; fileCells[file]++
    if ($4 == "agrees") { agree[f]++; fileAgree[file]++ }
    else diffs[++nd] = file "\t" $2 "!" $3 "\t" $6 "\t" $7 "\t" $8
    folders[f] = 1; files[file] = 1
  }
  END {
    printf "## Tier-%s cells agreeing with Excel (tolerance %s)\n\n", tier, tol
    print "| folder | cells | agree | differ | share | other tiers | volatile |"
    print "|---|---:|---:|---:|---:|---:|---:|"
    n = sortedKeys(folders, fo)
    for (i = 1; i <= n; i++) {
      f = fo[i]
      printf "| %s | %d | %d | %d | %.2f%% | %d | %d |\n", f, cells[f], agree[f], cells[f] - agree[f],
             cells[f] ? 100 * agree[f] / cells[f] : 100, other[f], vol[f]
    }
    print "\n### Files below 100%\n"
    print "| file | cells | agree | share |"
    print "|---|---:|---:|---:|"
    n = sortedKeys(files, fi)
    for (i = 1; i <= n; i++) {
      f = fi[i]
      if (fileAgree[f] == fileCells[f]) continue
      printf "| %s | %d | %d | %.2f%% |\n", f, fileCells[f], fileAgree[f], 100 * fileAgree[f] / fileCells[f]
    }
    print "\n### Every differing cell\n"
    print "| file | cell | formula | saved | computed |"
    print "|---|---|---|---|---|"
    for (i = 1; i <= nd; i++) {
      split(diffs[i], d, "\t")
      for (k = 1; k <= 5; k++) gsub(/\|/, "\\|", d[k])
      printf "| %s | %s | `%s` | %s | %s |\n", d[1], d[2], d[3], d[4], d[5]
    }
  }' "$work/tier" "$work/all.tsv"
