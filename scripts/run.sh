#!/usr/bin/env bash
# Installs what is missing, builds and starts the bridge.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh base >&2
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target bridge >&2
exec build/bin/bridge "$@"
