#!/usr/bin/env bash
# Builds the libFuzzer targets (preset linux-fuzz: clang, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each one for a fixed time, starting
# from its seed corpus (fuzz/corpus/<target>) alone, so that every run does
# the same amount of work. Fails on any crash, sanitizer report, leak, timeout or
# out-of-memory; the input that caused it is kept beside the build and named
# in the output. A single input running past 60 seconds (5 for fuzz_xlsx,
# which also has 1 GiB of memory instead of 3; 10 for the engine's targets,
# with 2 GiB) counts as a hang.
# Prints one line per target and a one-line summary.
# Usage: scripts/fuzz-smoke.sh [seconds per target, default 20]
# Environment: QUIBLON_FUZZ_BUILD, the build folder (default build/linux-fuzz);
# QUIBLON_FUZZ_KEEP_CORPUS=1 keeps the inputs found in <build>/fuzz-corpus
# and starts from them next time (scripts/fuzz-long.sh does).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${1:-20}
build=${QUIBLON_FUZZ_BUILD:-$root/build/linux-fuzz}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [seconds per target]" >&2; exit 2 ;;
esac

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is missing (Debian packages clang and libclang-rt-14-dev)" >&2
  exit 1
fi

mkdir -p "$build"
if ! cmake --preset linux-fuzz -B "$build" >"$build/fuzz-configure.log" 2>&1; then
  tail -20 "$build/fuzz-configure.log"
  echo "fuzz: configure failed (log: $build/fuzz-configure.log)"
  exit 1
fi
if ! cmake --build "$build" --target quiblon_fuzzers -j "$(nproc)" >"$build/fuzz-build.log" 2>&1; then
  grep -E 'error|FAILED' "$build/fuzz-build.log" | head -30
  echo "fuzz: build failed (log: $build/fuzz-build.log)"
  exit 1
fi

mapfile -t targets <"$build/fuzz-targets.txt"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
total=0
failed=()
summary=()

for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  if [ "${QUIBLON_FUZZ_KEEP_CORPUS:-0}" = 1 ]; then
    work="$build/fuzz-corpus/$target"
  else
    work="$build/fuzz-smoke-corpus/$target"
    rm -rf "$work"
  fi
  log="$build/fuzz-$target.log"
  mkdir -p "$work"
  # The .xlsx reader inflates and parses whole packages: one input must end
  # within a few seconds and a smaller memory budget.
  case "$target" in
    fuzz_xlsx) timeout=5 rss=1024 ;;
    # A formula's work is bounded by what it asks for (kMaxArrayCells).
    fuzz_csv | fuzz_formula | fuzz_functions) timeout=10 rss=2048 ;;
    *) timeout=60 rss=3072 ;;
  esac
  # The working corpus comes first: libFuzzer adds new inputs there and
  # leaves the committed seeds alone.
  "$build/bin/$target" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss" \
    -print_final_stats=1 -artifact_prefix="$artifacts/$target-" \
    "$work" "$root/fuzz/corpus/$target" >"$log" 2>&1
  rc=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  execs=${execs:-0}
  total=$((total + execs))
  if [ "$rc" -ne 0 ] || grep -qE '^==[0-9]+==ERROR|runtime error:|fuzz check failed' "$log"; then
    failed+=("$target")
    summary+=("$target=$execs(FAILED)")
    echo "fuzz $target: FAILED after $execs executions (exit $rc, log: $log)"
    grep -m5 -E 'ERROR|runtime error:|fuzz check failed|SUMMARY' "$log" | sed 's/^/  /'
    grep -m1 -E 'Test unit written to' "$log" | sed 's/^/  /'
  else
    summary+=("$target=$execs")
    echo "fuzz $target: $execs executions in ${seconds}s"
  fi
done

echo "fuzz smoke: ${summary[*]} total=$total, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
