#!/usr/bin/env bash
# The main job: builds the optimised Linux target (QUIBLON.xll, its XLCall32
# library and xllhost), then recalculates the example workbook with the
# add-in loaded in xllhost, prints every formula cell and checks the values
# against examples/expected.csv, then the same for examples/Quiblon.xlsx and
# the values saved in it. Installs missing Debian packages as root.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/ensure-packages.sh build
mkdir -p build
cmake --preset linux-release >build/linux-release.configure.log 2>&1 ||
  { cat build/linux-release.configure.log; exit 1; }
cmake --build --preset linux-release -j "$(nproc)" --target xllhost QUIBLON XLCall32

host=build/linux-release/bin/xllhost
"$host" info
"$host" calc examples/Functions.csv examples/Joins.csv examples/Lookup.csv \
  examples/Circles.csv --expect examples/expected.csv
# The same workbook as one .xlsx file: its saved values, and the expected ones.
"$host" calc examples/Quiblon.xlsx --expect-saved --expect examples/expected.csv
