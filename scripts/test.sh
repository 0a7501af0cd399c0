#!/usr/bin/env bash
# Installs what is missing, builds every configuration and the release
# artefacts (scripts/package.sh) and runs the whole test suite. The sanitizer
# (and, where present, Windows) suites run as tests of the default build, as
# do the checks of the artefacts, so the output ends with one CTest summary
# that counts them all.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh all

jobs="$(nproc)"
for preset in asan tsan windows fuzz default; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
scripts/package.sh

ctest --preset default --output-on-failure -j "$jobs"
