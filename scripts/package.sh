#!/usr/bin/env bash
# Builds the release artefacts into dist/: the Debian package (CPack, from
# the install() rules of a Release build), the Windows installer (NSIS, from
# the windows preset's bridge.exe) and SHA256SUMS for both. Installs what is
# missing first. The version is project()'s in CMakeLists.txt.
# macOS artefacts (the signed and notarised .app zip) are not made here: they
# are built on a Mac (docs/platforms.md, "Building on a Mac").
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh package >&2

jobs="$(nproc)"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" >&2
cmake --preset windows >/dev/null
cmake --build --preset windows-installer -j "$jobs" >&2

version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-release/CMakeCache.txt)"
deb="lofthaven-bridge_${version}_$(dpkg --print-architecture).deb"
setup="LofthavenBridge-${version}-setup.exe"

cpack --preset release >&2

mkdir -p dist
rm -f dist/lofthaven-bridge_*.deb dist/LofthavenBridge-*-setup.exe dist/SHA256SUMS
cp "build-release/$deb" "build-windows/$setup" dist/
(cd dist && sha256sum "$deb" "$setup" >SHA256SUMS)
echo "dist/$deb"
echo "dist/$setup"
echo "dist/SHA256SUMS"
echo "No macOS artefacts: they are built on a Mac (docs/platforms.md, \"Building on a Mac\")." >&2
