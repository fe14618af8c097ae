#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and quiet, in a Wine prefix of
# the build tree (made on first use). Used as CMake's cross-compiling
# emulator, so CTest runs the Windows tests through it.
set -euo pipefail
prefix=${QUIBLON_WINEPREFIX:-${WINEPREFIX:-}}
if [ -z "$prefix" ]; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  prefix=$here/build/wineprefix
fi
export WINEPREFIX=$prefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
unset DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  # Several tests may start at once: only one of them sets the prefix up.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init >/dev/null 2>&1 || true
    wineserver --wait || true
  fi
  flock -u 9
fi
exec wine "$@"
