#!/usr/bin/env bash
# Builds every target and runs every test: Linux x86-64 under AddressSanitizer
# and UndefinedBehaviorSanitizer, Linux i386, the optimised Linux build, and
# both Windows builds under Wine, and the threading tests alone under
# ThreadSanitizer (linux-tsan), then compares the Windows runs of xllhost
# with the Linux run and gives every fuzz target a short smoke run. Installs missing Debian packages when run as root.
# Exits non-zero when any build, test or comparison fails.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/ensure-packages.sh test || exit 1

presets=(linux-x64 linux-x86 linux-release win32 win64 linux-tsan)
jobs=$(nproc)
export QUIBLON_WINEPREFIX="$root/build/wineprefix"

total_passed=0
total_failed=0
failed_legs=()

# Runs one preset: configure, build, test. Counts tests from CTest's summary.
run_leg() {
  local preset=$1 log="$root/build/$1.test.log"
  mkdir -p "$root/build"
  echo "== $preset: configure and build"
  if ! cmake --preset "$preset" >"$root/build/$preset.configure.log" 2>&1; then
    cat "$root/build/$preset.configure.log"
    failed_legs+=("$preset (configure)")
    return
  fi
  if ! cmake --build --preset "$preset" -j "$jobs" >"$root/build/$preset.build.log" 2>&1; then
    grep -E 'error|Error|FAILED' "$root/build/$preset.build.log" | head -40
    failed_legs+=("$preset (build)")
    return
  fi
  echo "== $preset: test"
  # Wine can fail, rarely, to start a program at all on a loaded machine; a
  # Windows test gets one more run, a Linux test none.
  local retry=()
  case "$preset" in win*) retry=(--repeat until-pass:2) ;; esac
  # GCC's ThreadSanitizer cannot place its shadow memory when the kernel
  # randomises addresses with more bits than it expects; without the
  # randomisation it can, so the leg runs without it there.
  local wrap=()
  if [ "$preset" = linux-tsan ] && ! "$root/build/linux-tsan/bin/xllhost" --help >/dev/null 2>&1; then
    echo "== linux-tsan: ThreadSanitizer fails to start here; running without address randomisation"
    wrap=(setarch "$(uname -m)" -R)
  fi
  "${wrap[@]}" ctest --preset "$preset" -j "$jobs" "${retry[@]}" 2>&1 | tee "$log" | grep -E 'tests passed|Failed|\*\*\*|Timeout' || true
  local summary passed failed count
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$summary" ]; then
    failed_legs+=("$preset (no test summary)")
    return
  fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  count=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
  passed=$((count - failed))
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
  [ "$failed" -eq 0 ] || failed_legs+=("$preset ($failed failed)")
}

for preset in "${presets[@]}"; do run_leg "$preset"; done

# One more leg: xllhost and QUIBLON.xll of each Windows build, under Wine,
# must print and write exactly what the Linux build does.
echo "== compare-windows: Linux and Windows runs of the same workbooks"
if bash scripts/compare-windows.sh >"$root/build/compare-windows.log" 2>&1; then
  grep -E '^== compare: .*(identical|matches)' "$root/build/compare-windows.log"
  total_passed=$((total_passed + 1))
else
  head -120 "$root/build/compare-windows.log"
  failed_legs+=("compare-windows")
fi

# One more leg: every fuzz target for a short fixed time from its seeds.
echo "== fuzz-smoke: libFuzzer targets under AddressSanitizer and UndefinedBehaviorSanitizer"
if bash scripts/fuzz-smoke.sh >"$root/build/fuzz-smoke.log" 2>&1; then
  grep -E '^fuzz smoke:' "$root/build/fuzz-smoke.log"
  total_passed=$((total_passed + 1))
else
  tail -60 "$root/build/fuzz-smoke.log"
  failed_legs+=("fuzz-smoke")
fi

echo
if [ ${#failed_legs[@]} -gt 0 ]; then
  echo "Failed: ${failed_legs[*]}"
fi
# A leg that could not build or test counts as one failure of its own.
for leg in "${failed_legs[@]}"; do
  case "$leg" in *"failed)") ;; *) total_failed=$((total_failed + 1)) ;; esac
done
echo "$total_passed passed, $total_failed failed"
[ ${#failed_legs[@]} -eq 0 ]
