#!/usr/bin/env bash
# Builds both configurations and runs the test programs of the 64-bit build under Wine 64.
# The run gets its own Wine prefix inside the build folder and one persistent wineserver for
# it, so that each test program starts quickly; that wineserver is stopped at the end, also
# when a step fails. The window tests get a virtual display of their own (Xvfb), started here
# and stopped with the server. Extra arguments go to ctest (for example -R drivelib).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"

build="${BUILD_ROOT:-$root/build}/x86_64"
. "$root/scripts/wine-prefix.sh"
wine_prefix_ready "$build/wineprefix"

# A virtual display for the window tests.
start_virtual_display

# A server already running for this prefix (an earlier run still up) is used as it is.
"$wineserver" -p 2>/dev/null || true
stop_server() {
  "$wineserver" -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" >/dev/null 2>&1 || true
}
trap stop_server EXIT
# Start the prefix's services now, detached from ctest's output pipes: a service started by the
# first test program would inherit its pipe and keep ctest waiting for it to close.
"$wine" wineboot </dev/null >/dev/null 2>&1 || true

cd "$build"
ctest --output-on-failure -j "${JOBS:-$(nproc)}" "$@"
