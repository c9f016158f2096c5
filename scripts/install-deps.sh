#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks for building, testing and running the program
# under Wine. Works as root or as a user with sudo: apt-get goes through sudo only when this
# script is not root already. Packages already installed are left alone.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  cmake ninja-build
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
  libz-mingw-w64-dev
  googletest
  wine64
  xvfb
  python3
  # Fonts Wine draws with. The layouts ask for the Windows UI faces; the Wine prefixes map them
  # onto these (scripts/wine-prefix.sh), so drawn text looks the same on every machine:
  # Latin scripts, Wine's own faces, Chinese (simplified and traditional) and Japanese.
  fontconfig
  fonts-liberation
  fonts-wine
  fonts-wqy-microhei
  fonts-ipafont-gothic
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: not root and no sudo to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
