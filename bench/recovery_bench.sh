#!/usr/bin/env bash
# Times the sector-copy recoveries (bench/recovery_bench.cpp, under Wine 64): a 4 GiB generated
# failed drive copied onto a file-backed target by the W310 and the T8 engine, and by a bare
# loop of the same vendor reads and target writes; prints the figures and the ratios (goal: the
# engine within 10 % of the bare loop). The target's file (4 GiB) goes to a folder under
# $BENCH_DIR (default /tmp) and is removed at the end. Optional arguments: the GiB (4) and the
# rounds (3) of engine and bare loop in turn, the fastest of each taken.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

ARCHS=x86_64 TARGETS=recovery_bench "$root/scripts/build.sh" >/dev/null
build="${BUILD_ROOT:-$root/build}/x86_64"
. "$root/scripts/wine-prefix.sh"
wine_prefix_ready "$build/wineprefix"

work=$(mktemp -d "${BENCH_DIR:-/tmp}/recovery-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$wine" "$build/bench/recovery_bench.exe" "Z:${work//\//\\}" "$@" | tr -d '\r'
