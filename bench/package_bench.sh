#!/usr/bin/env bash
# Times the package reader (bench/package_bench.cpp, under Wine 64) beside
# `openssl enc -d -des-ecb` deciphering the same 4 MiB package in the same run, checks that both
# give the same bytes, and prints both figures and their ratio. Needs openssl (installed with
# apt-get when missing and the script runs as root). OpenSSL 3 keeps DES in its legacy provider.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${RUNS:-9}
key=0E329232EA6D0D73  # the benchmark program's key

if ! command -v openssl >/dev/null; then
  if [ "$(id -u)" = 0 ]; then
    apt-get install -y -q openssl >/dev/null
  else
    echo "openssl is needed: apt-get install openssl" >&2
    exit 1
  fi
fi

ARCHS=x86_64 TARGETS=package_bench "$root/scripts/build.sh" >/dev/null
build="${BUILD_ROOT:-$root/build}/x86_64"
. "$root/scripts/wine-prefix.sh"
wine_prefix_ready "$build/wineprefix"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ours=$("$wine" "$build/bench/package_bench.exe" "Z:${work//\//\\}\\package.pkg" | tr -d '\r')
echo "$ours"
ours_ms=$(sed -n 's/.*best \([0-9.]*\) ms.*/\1/p' <<<"$ours")

providers=()
if openssl version | grep -q '^OpenSSL [3-9]'; then
  providers=(-provider legacy -provider default)
fi
decipher() {
  openssl enc -d -des-ecb "${providers[@]}" -K "$key" -nopad -in "$1" -out "$2"
}
decipher "$work/package.pkg" "$work/openssl.plain"
cmp "$work/openssl.plain" "$work/package.pkg.plain" >/dev/null ||
  { echo "openssl deciphers the package to other bytes" >&2; exit 1; }

# Best of the runs, each a whole openssl process; its start-up is measured on one block and
# taken off, so that the figure is the deciphering.
best_ns() {
  local best=
  for _ in $(seq 1 "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    decipher "$1" /dev/null
    t1=$(date +%s%N)
    local d=$((t1 - t0))
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}
head -c 8 "$work/package.pkg" >"$work/block.bin"
startup_ns=$(best_ns "$work/block.bin")
whole_ns=$(best_ns "$work/package.pkg")
awk -v ours="$ours_ms" -v whole="$whole_ns" -v start="$startup_ns" 'BEGIN {
  net = (whole - start) / 1e6
  printf "openssl enc -d -des-ecb of the same file: best %.1f ms (%.1f ms with its start-up)\n", net, whole / 1e6
  printf "ratio ours / openssl: %.2f\n", ours / net
}'
