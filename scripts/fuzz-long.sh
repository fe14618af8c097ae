#!/usr/bin/env bash
# The long fuzz run: every target for a longer fixed time (default 600
# seconds each), on the corpus that earlier runs kept in the build folder.
# Same build, checks and output as scripts/fuzz-smoke.sh; a crash input is
# kept under <build>/fuzz-artifacts and belongs, once fixed, in
# fuzz/corpus/<target>/ as a regression input (a name starting "regress-").
# Usage: scripts/fuzz-long.sh [seconds per target]
set -uo pipefail
exec "$(dirname "$0")/fuzz-smoke.sh" "${1:-600}"
