#!/usr/bin/env bash
# The long fuzz run: every target for a longer fixed time (default 600
# seconds each), starting from the inputs that earlier long runs kept in the
# build folder (<build>/fuzz-corpus) and the seeds.
# Same build, checks and output as scripts/fuzz-smoke.sh; a crash input is
# kept under <build>/fuzz-artifacts and belongs, once fixed, in
# fuzz/corpus/<target>/ as a regression input (a name starting "regress-").
# Usage: scripts/fuzz-long.sh [seconds per target]
set -uo pipefail
QUIBLON_FUZZ_KEEP_CORPUS=1 exec "$(dirname "$0")/fuzz-smoke.sh" "${1:-600}"
