#!/usr/bin/env bash
# Builds the program on the simulated machine (tovik_sim.exe, 64-bit) and starts it under Wine
# 64 with a Wine prefix of its own (build/x86_64/run-prefix). On the user's display ($DISPLAY)
# the program runs until its window is closed. Without a display it runs on a virtual display
# (Xvfb), as a user who has accepted the terms, saves a screenshot of the main window once the
# drive list is filled, prints the screenshot's path and ends.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ARCHS=x86_64 TARGETS=tovik_sim "$root/scripts/build.sh"

build="${BUILD_ROOT:-$root/build}/x86_64"
program="$build/tests/tovik_sim.exe"
. "$root/scripts/wine-prefix.sh"
wine_prefix_ready "$build/run-prefix"

xvfb_pid=
stop() {
  "$wineserver" -k >/dev/null 2>&1 || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" >/dev/null 2>&1 || true
}
trap stop EXIT

if [ -n "${DISPLAY:-}" ]; then
  "$wine" "$program"
  exit 0
fi

start_virtual_display

# No one is there to accept the terms: the run starts as a user who accepted them before.
reg="$WINEPREFIX/accepted-terms.reg"
cat >"$reg" <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\SSD Tovik]
"UseSum"=dword:00000001
"VER_Major_OFL"=dword:00000006
"VER_Release_OFL"=dword:00000008
"VER_Build_OFL"=dword:00000001
REG
"$wine" regedit "$reg" >/dev/null 2>&1

screenshot="$build/main-window.png"
rm -f "$screenshot"
"$wine" "$program" --screenshot "Z:${screenshot//\//\\}" >/dev/null 2>&1 </dev/null || true
if [ ! -s "$screenshot" ]; then
  echo "run-program: no screenshot was written" >&2
  exit 1
fi
echo "Screenshot of the main window: $screenshot"
