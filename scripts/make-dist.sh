#!/usr/bin/env bash
# Gathers what users get: QUIBLON.xll for 32-bit Excel (dist/x86) and for
# 64-bit Excel (dist/x64), each with the xllhost.exe and XLCall32.dll that
# run it without Excel, and dist/README.txt. Configures and builds the win32
# and win64 presets as needed, checks every gathered module's PE file, and
# runs each xllhost.exe with its QUIBLON.xll under Wine when Wine is there.
# Usage: make-dist.sh [--win32 BUILD_DIR] [--win64 BUILD_DIR]
#   defaults: build/win32, build/win64; output: dist/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

win32_build=$root/build/win32
win64_build=$root/build/win64
while [ $# -gt 0 ]; do
  case "$1" in
    --win32) win32_build=${2:?--win32 needs a build folder}; shift 2 ;;
    --win64) win64_build=${2:?--win64 needs a build folder}; shift 2 ;;
    -h | --help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "make-dist: unknown argument $1" >&2; exit 2 ;;
  esac
done

exports_of_addin="xlAutoOpen;xlAutoClose;xlAutoAdd;xlAutoRemove;xlAddInManagerInfo12"
exports_of_addin+=";SetExcel12EntryPt;XL_MYFIRST;XL_SUMRANGE;XL_CIRCLEAREA;XL_FASTLOOKUP"
exports_of_addin+=";XL_FLDSTOSTRING_UNICODE"

# check_module FILE BITS EXPORTS [IMPORTS]: the PE checks of the test suite.
check_module() {
  cmake "-DOBJDUMP=$objdump" "-DMODULE=$1" "-DBITS=$2" "-DEXPORTS=$3" "-DIMPORTS=${4:-}" \
    -P "$root/tests/module/check_pe_file.cmake" >/dev/null
}

# build_failed PRESET LOG: shows the end of the log and stops.
build_failed() {
  tail -40 "$2" >&2
  echo "make-dist: building $1 failed (log: $2)" >&2
  exit 1
}

# gather PRESET BUILD_DIR FOLDER TRIPLET BITS
gather() {
  local preset=$1 build=$2 folder=$3 triplet=$4 bits=$5
  echo "== $preset: build in $build"
  local log=$build.dist.log
  mkdir -p "$(dirname "$build")"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake --preset "$preset" -B "$build" >"$log" 2>&1 || build_failed "$preset" "$log"
  fi
  cmake --build "$build" --target QUIBLON XLCall32 xllhost >"$log" 2>&1 ||
    build_failed "$preset" "$log"
  local out=$root/dist/$folder
  mkdir -p "$out"
  for f in QUIBLON.xll XLCall32.dll xllhost.exe; do
    # The symbol table serves only debuggers; exports and imports stay.
    "$triplet-strip" -s -o "$out/$f" "$build/bin/$f"
  done
  objdump=$triplet-objdump
  check_module "$out/QUIBLON.xll" "$bits" "$exports_of_addin" XLCall32.dll:Excel4
  check_module "$out/XLCall32.dll" "$bits" "Excel4;Excel4v;XLCallVer"
  check_module "$out/xllhost.exe" "$bits" "MdCallBack;MdCallBack12"
  if command -v wine >/dev/null; then
    local area
    area=$(cd "$out" && "$root/scripts/wine-run.sh" ./xllhost.exe eval 'CircleArea(1)' 2>&1) || true
    if [ "$area" != "3.14159265358979" ]; then
      echo "make-dist: $folder/xllhost.exe with its QUIBLON.xll gave \"$area\" for CircleArea(1)" >&2
      exit 1
    fi
    echo "== $preset: dist/$folder runs under Wine"
  else
    echo "== $preset: Wine not installed, dist/$folder not run"
  fi
}

rm -rf "$root/dist"
mkdir -p "$root/dist"
gather win32 "$win32_build" x86 i686-w64-mingw32 4
gather win64 "$win64_build" x64 x86_64-w64-mingw32 8
# Notepad of older Windows shows only CR LF line breaks.
sed 's/$/\r/' "$root/docs/dist-README.txt" >"$root/dist/README.txt"
echo "== dist:"
(cd "$root/dist" && find . -type f | sort | sed 's|^\./|  dist/|')
