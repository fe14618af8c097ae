#!/usr/bin/env bash
# Runs xllhost with the real QUIBLON.xll on the example workbooks (CSV and
# .xlsx), on the host's edge-case workbooks and on the Excel-saved books of
# tests/host/excel_books/books.txt (when QUIBLON_EXCEL_WORKBOOKS, default
# ../shared/excel-workbooks, has them): once with the Linux build, once with
# each Windows build under Wine. Everything a run prints or writes (standard
# output, standard error, exit code, --out files, .xlsx files included) must
# be identical byte for byte; the only rewrite is the folder of the default
# add-in, which each system names its own way. Exits 1 and shows the
# differences when any run differs, 2 when a build is missing.
# Usage: compare-windows.sh [--linux DIR] [WINDOWS_BUILD_DIR...]
#   defaults: build/linux-release (else build/linux-x64), build/win32 build/win64
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wine_run=$root/scripts/wine-run.sh

linux_build=""
windows_builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --linux) linux_build=${2:?--linux needs a build folder}; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
    *) windows_builds+=("$1"); shift ;;
  esac
done
if [ -z "$linux_build" ]; then
  linux_build=$root/build/linux-release
  [ -x "$linux_build/bin/xllhost" ] || linux_build=$root/build/linux-x64
fi
[ ${#windows_builds[@]} -gt 0 ] || windows_builds=("$root/build/win32" "$root/build/win64")

# Absolute folder of a build's programs, or a message and exit 2.
bin_of() {
  local bin
  bin=$(cd "$1/bin" 2>/dev/null && pwd) || { echo "compare-windows: no build in $1" >&2; exit 2; }
  [ -f "$bin/$2" ] || { echo "compare-windows: $bin/$2 is not built" >&2; exit 2; }
  printf '%s\n' "$bin"
}
linux_bin=$(bin_of "$linux_build" xllhost) || exit 2
windows_bins=()
for b in "${windows_builds[@]}"; do
  bin=$(bin_of "$b" xllhost.exe) || exit 2
  windows_bins+=("$bin")
done

results=$(mktemp -d "${TMPDIR:-/tmp}/compare-windows.XXXXXX")
books_source=("$root"/examples/*.csv "$root"/tests/host/e2e/data/*.csv)
# Workbook files: the examples' (there may be none yet) and the chosen
# Excel-saved ones, each copied as compare/books/<NAME>.xlsx.
xlsx_names=()
xlsx_sources=()
for f in "$root"/examples/*.xlsx; do
  [ -f "$f" ] || continue
  xlsx_names+=("$(basename "$f" .xlsx)")
  xlsx_sources+=("$f")
done
excel_books=${QUIBLON_EXCEL_WORKBOOKS:-$root/../shared/excel-workbooks}
if [ -d "$excel_books" ]; then
  while read -r kind book; do
    case "$kind" in saved | read) ;; *) continue ;; esac
    xlsx_names+=("excel_$(printf '%s' "${book%.xlsx}" | tr -c 'A-Za-z0-9' _)")
    xlsx_sources+=("$excel_books/$book")
  done <"$root/tests/host/excel_books/books.txt"
else
  echo "== compare: no $excel_books, the Excel-saved books are not compared"
fi

# run_cases BIN LEG HOST [RUNNER...]: every case with BIN/HOST, started
# through RUNNER (nothing on Linux, wine-run.sh for Windows), in BIN, where
# the probe XLLs lie; the captures go to $results/LEG/.
run_cases() {
  local bin=$1 leg=$2 host=$3
  shift 3
  local runner=("$@") dir=$results/$leg
  mkdir -p "$dir"
  rm -rf "$bin/compare"
  mkdir -p "$bin/compare/books"
  cp "${books_source[@]}" "$bin/compare/books/"
  local i
  for i in "${!xlsx_names[@]}"; do
    cp "${xlsx_sources[i]}" "$bin/compare/books/${xlsx_names[i]}.xlsx"
  done
  # Lines ending in CR LF, as a workbook saved on Windows has them.
  sed 's/$/\r/' "$root/examples/Circles.csv" >"$bin/compare/books/CirclesCrLf.csv"

  local b=compare/books
  local examples=("$b/Functions.csv" "$b/Joins.csv" "$b/Lookup.csv" "$b/Circles.csv")
  # keep_written NAME: the .xlsx file that the last capture wrote, or a note
  # that it wrote none.
  keep_written() {
    if [ -f "$bin/compare/out/$1.xlsx" ]; then
      cp "$bin/compare/out/$1.xlsx" "$dir/written_$1.xlsx"
    else
      echo "no file written" >"$dir/written_$1.none"
    fi
  }
  # capture NAME ARGS...: one run of the host in its own folder.
  # Wine's launcher says "ShellExecuteEx failed" when it could not start the
  # program at all (seen once on a loaded machine): that run says nothing
  # about the program, so it is made once more.
  capture() {
    local name=$1 attempt
    shift
    for attempt in 1 2; do
      (cd "$bin" && "${runner[@]}" "$bin/$host" "$@" >"$dir/$name.out" 2>"$dir/$name.err"
       echo "exit $?" >"$dir/$name.rc")
      [ ${#runner[@]} -gt 0 ] && grep -qs 'ShellExecuteEx failed' "$dir/$name.out" "$dir/$name.err" ||
        break
      echo "compare: Wine could not start $host for $name (attempt $attempt)" >&2
    done
  }

  capture info info
  capture manager_add manager add
  capture manager_remove manager remove
  capture calc_examples --check calc "${examples[@]}" --expect "$b/expected.csv"
  for book in Functions Joins Lookup Circles CirclesCrLf; do
    capture "calc_$book" calc "$b/$book.csv"
  done
  capture calc_repeat calc --repeat 3 "${examples[@]}"
  capture calc_out calc "${examples[@]}" --out compare/out
  for f in "$bin"/compare/out/*.csv; do
    [ -f "$f" ] && { printf '== %s\n' "$(basename "$f")"; cat "$f"; } >>"$dir/calc_out.out"
  done
  # Workbook files read, recalculated and written: the written file itself
  # is compared too.
  capture calc_out_xlsx calc "${examples[@]}" --out compare/out/examples.xlsx
  keep_written examples
  local name
  for name in "${xlsx_names[@]}"; do
    capture "xlsx_$name" calc --expect-saved "$b/$name.xlsx" --out "compare/out/$name.xlsx"
    keep_written "$name"
  done
  capture calc_trace --trace calc "${examples[@]}"
  capture calc_broken calc "$b/Broken.csv"
  capture calc_mismatch calc "$b/Circles.csv" --expect "$b/wrong_expected.csv"
  capture calc_bad_expected calc "$b/Circles.csv" --expect "$b/bad_expected.csv"
  capture eval_values eval 'CircleArea(2)' 'CircleArea(-1)' 'CircleArea(1E-300)' \
    'CircleArea(1E200)' 'CircleArea("2")' 'CircleArea(TRUE)' 'MyFirstFunction("abc")' \
    'MyFirstFunction(5)' 'FldsToString("a")' '1/3' '0.1+0.2' '2^0.5' '"x"&1/7'
  capture eval_sheets --trace eval --sheet "$b/Lookup.csv" --sheet "$b/Functions.csv" \
    'FASTLOOKUP("cherry",Lookup!A2:C5,1,3)' 'FASTLOOKUP("Date cake",Lookup!A2:C5,2,1)' \
    'FASTLOOKUP("fig",Lookup!A2:C5,1,2)' '=Sumrange(Functions!B4:C5)' \
    'FldsToString(Lookup!A2:C3,"|","`")'
  capture two_addins --addin QUIBLON.xll --addin bridge_probe.xll eval 'CircleArea(1)' 'EchoB(2)'
  # The identity and persistence requests whose answers do not depend on
  # the system or its bitness, in both record forms.
  local form asks=()
  for form in 12 4; do
    asks+=("IdAsk($form,16393)" "IdAsk($form,89)" "IdAsk($form,16388)" "IdSheetNm($form,0)"
      "IdSheetNm($form,3)" "IdAsk($form,16392)" "IdAsk($form,16402)" "IdAsk($form,16403)"
      "IdAskM($form,186,2)" "IdAskM($form,186,44)" "IdAskM($form,188,88)" "IdAsk($form,186,2)"
      "IdDefineBin($form,\"kept\",\"bytes\")" "IdAsk($form,16397,\"kept\")"
      "IdDefineBin($form,\"kept\")" "IdAsk($form,16397,\"kept\")")
  done
  capture identity --check --addin identity_probe.xll eval "${asks[@]}" 'IdLog()'
  capture identity_run --check --addin identity_probe.xll run IdCommand "$b/Circles.csv"
  capture check_faults --check --addin bridge_faults.xll calc "$b/Faults.csv"
  capture crash --addin bridge_probe.xll calc "$b/Crash.csv"
  rm -rf "$bin/compare"

  # The default add-in is named by its full path: bring both systems' forms
  # of the folder to one.
  local windows_form
  windows_form="Z:${bin//\//\\}\\"
  for f in "$dir"/*; do
    [[ "$f" == *.xlsx ]] && continue
    BIN="$bin/" WIN="$windows_form" perl -pi -e 's/\Q$ENV{BIN}\E/<bin>\//g; s/\Q$ENV{WIN}\E/<bin>\//g' "$f"
  done
}

echo "== compare: Linux host $linux_bin"
run_cases "$linux_bin" linux xllhost
status=0
shown_most=8
for bin in "${windows_bins[@]}"; do
  leg=$(basename "$(dirname "$bin")")
  echo "== compare: $leg host $bin under Wine"
  run_cases "$bin" "$leg" xllhost.exe "$wine_run"
  differ=0 same=0
  for f in "$results"/linux/*; do
    name=$(basename "$f")
    if cmp -s "$f" "$results/$leg/$name"; then
      same=$((same + 1))
    else
      differ=$((differ + 1))
      [ "$differ" -le "$shown_most" ] || continue
      if [[ "$name" == *.xlsx ]]; then
        echo "-- $leg wrote another $name than Linux:"
        cmp "$f" "$results/$leg/$name" 2>&1 | head -3
        continue
      fi
      echo "-- $leg differs from Linux in $name (^M is a carriage return):"
      diff -u --label "linux/$name" --label "$leg/$name" <(cat -v "$f") \
        <(cat -v "$results/$leg/$name") | head -40
    fi
  done
  echo "== compare: $leg: $same outputs identical, $differ different"
  [ "$differ" -eq 0 ] || status=1
done
if [ $status -eq 0 ]; then
  rm -rf "$results"
  echo "== compare: every Windows run matches the Linux run"
else
  echo "== compare: captures kept in $results"
fi
exit $status
