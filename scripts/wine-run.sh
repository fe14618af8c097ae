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
# The prefix is ready once wineboot has returned; its wineserver, still
# running, keeps the registry for the programs that follow and writes it out
# when it ends. Waiting for that would add seconds to the first test only.
ready=$WINEPREFIX/.quiblon-ready
if [ ! -f "$ready" ]; then
  mkdir -p "$WINEPREFIX"
  # Several tests may start at once: only one of them sets the prefix up.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$ready" ]; then
    if ! wineboot --init >"$WINEPREFIX.boot.log" 2>&1; then
      echo "wine-run: wineboot failed for $WINEPREFIX (see $WINEPREFIX.boot.log)" >&2
      exit 125
    fi
    touch "$ready"
  fi
  flock -u 9
  exec 9>&-
fi
exec wine "$@"
