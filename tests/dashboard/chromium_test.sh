#!/usr/bin/env bash
# The golfer's page in headless Chromium against the real bridge, the fake
# phone and a scripted GSPro (chromium_test.mjs), on a private D-Bus bus.
# Runs in a network namespace of its own.
# Usage: chromium_test.sh BRIDGE FAKE_PHONE
set -euo pipefail
# shellcheck source=tests/support/processes.sh
source "$(dirname "$0")/../support/processes.sh"

# A private bus: nothing here can reach a real Bluetooth service.
dbus-daemon --session --fork --address="unix:dir=$work" --print-address=1 --print-pid=1 >"$work/bus" 2>/dev/null
pids+=("$(sed -n 2p "$work/bus")")
DBUS_SYSTEM_BUS_ADDRESS="$(head -n 1 "$work/bus")"
export DBUS_SYSTEM_BUS_ADDRESS
node "$(dirname "$0")/chromium_test.mjs" "$1" "$2"
