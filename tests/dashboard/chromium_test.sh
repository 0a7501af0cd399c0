#!/usr/bin/env bash
# The golfer's page in headless Chromium against the real bridge, the fake
# phone and a scripted GSPro (chromium_test.mjs), on a private D-Bus bus.
# Runs in a network namespace of its own.
# Usage: chromium_test.sh BRIDGE FAKE_PHONE
set -euo pipefail
# shellcheck source=tests/support/processes.sh
source "$(dirname "$0")/../support/processes.sh"

private_system_bus
node "$(dirname "$0")/chromium_test.mjs" "$1" "$2"
