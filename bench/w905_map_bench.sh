#!/usr/bin/env bash
# Runs the kind-14 recovery's map work for 1 TiB of 4 KiB AUs (bench/w905_map_bench.cpp, under
# Wine 64) with its 4 GiB of map files in a folder under $BENCH_DIR (default /tmp), removed at
# the end, and prints its figures. An argument sets the view size in KiB (default: the map's).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

ARCHS=x86_64 TARGETS=w905_map_bench "$root/scripts/build.sh" >/dev/null
build="${BUILD_ROOT:-$root/build}/x86_64"
. "$root/scripts/wine-prefix.sh"
wine_prefix_ready "$build/wineprefix"

work=$(mktemp -d "${BENCH_DIR:-/tmp}/w905-map-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$wine" "$build/bench/w905_map_bench.exe" "Z:${work//\//\\}" "$@" | tr -d '\r'
