#!/usr/bin/env bash
# Times the migration engine (bench/migration_bench.cpp, under Wine 64) copying a 4 GiB
# file-backed source disk onto a file-backed target, then, in the same run and on the same two
# files, `dd bs=64K` (the engine's chunk, read and written synchronously one after the other).
# Checks that the engine's copy equals the source, and prints both figures and their ratio, and
# the engine once more over the device seam with the two files as the disks (no simulator
# between), for the engine's own cost. The
# files (8 GiB) go to a folder under $BENCH_DIR (default /tmp) and are removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

ARCHS=x86_64 TARGETS=migration_bench "$root/scripts/build.sh" >/dev/null
build="${BUILD_ROOT:-$root/build}/x86_64"
. "$root/scripts/wine-prefix.sh"
wine_prefix_ready "$build/wineprefix"

work=$(mktemp -d "${BENCH_DIR:-/tmp}/migration-bench.XXXXXX")
bench_pid=
cleanup() {
  touch "$work/go.txt"
  [ -n "$bench_pid" ] && wait "$bench_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$wine" "$build/bench/migration_bench.exe" "Z:${work//\//\\}" >"$work/engine.txt" &
bench_pid=$!
while [ ! -e "$work/ready.txt" ]; do
  kill -0 "$bench_pid" 2>/dev/null || { cat "$work/engine.txt"; echo "the engine run failed" >&2; exit 1; }
  sleep 0.2
done
engine=$(tr -d '\r' <"$work/engine.txt")
echo "$engine"
engine_ms=$(sed -n 's/^engine: .* in \([0-9.]*\) ms.*/\1/p' <<<"$engine")
engine_files_ms=$(sed -n 's/^engine over plain files: .* in \([0-9.]*\) ms.*/\1/p' <<<"$engine")

# Windows paths of the two files ("Z:\tmp\...") as the host's.
mapfile -t files < <(tr -d '\r' <"$work/ready.txt" | sed 's/^[A-Za-z]://; s/\\/\//g')
source_file=${files[0]}
target_file=${files[1]}
cmp "$source_file" "$target_file" >/dev/null ||
  { echo "the engine's target differs from its source" >&2; exit 1; }

t0=$(date +%s%N)
dd if="$source_file" of="$target_file" bs=64K conv=notrunc status=none
t1=$(date +%s%N)
dd_ms=$(( (t1 - t0) / 1000000 ))
awk -v e="$engine_ms" -v d="$dd_ms" 'BEGIN {
  printf "dd bs=64K: 4 GiB in %d ms, %.1f MiB/s\n", d, 4096 / (d / 1000)
  printf "engine / dd: %.2f\n", e / d
}'
awk -v e="$engine_files_ms" -v d="$dd_ms" 'BEGIN {
  if (e != "") printf "engine over plain files / dd: %.2f\n", e / d
}'
