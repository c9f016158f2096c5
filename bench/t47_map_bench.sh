#!/usr/bin/env bash
# Builds and runs bench/t47_map_bench.cpp under Wine 64: the node map of a simulated 1 TB kind
# 7-9 source (time, views, bytes), and the per-node whole-file view's cost extrapolated. The
# map files (2.7 GiB, sparse) go to a folder under $BENCH_DIR (default /tmp), removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

ARCHS=x86_64 TARGETS=t47_map_bench "$root/scripts/build.sh" >/dev/null
build="${BUILD_ROOT:-$root/build}/x86_64"
. "$root/scripts/wine-prefix.sh"
wine_prefix_ready "$build/wineprefix"

work=$(mktemp -d "${BENCH_DIR:-/tmp}/t47-map-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$wine" "$build/bench/t47_map_bench.exe" "Z:${work//\//\\}" | tr -d '\r'
