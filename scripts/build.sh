#!/usr/bin/env bash
# Builds both configurations: build/i686 (the 32-bit product) and build/x86_64 (tests under Wine).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
# BUILD_ROOT lets several checkouts or engineers build side by side (default: build/).
build_root=${BUILD_ROOT:-$root/build}
for arch in ${ARCHS:-i686 x86_64}; do
  dir="$build_root/$arch"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-$arch.cmake" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" ${TARGETS:+--target $TARGETS}
done
