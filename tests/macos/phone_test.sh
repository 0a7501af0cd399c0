#!/usr/bin/env bash
# The macOS bridge, built here against the stand-in CoreBluetooth
# (tools/cb_phone), which plays the phone and a decoy; a fake GSPro listens
# on 921. Runs in a network namespace of its own.
# Usage: phone_test.sh CASE BRIDGE
#   relay     shots relayed byte for byte, the decoy left alone, link loss
#             and reconnection, Ctrl+C
#   faults    each fault of the stand-in's table, then its recovery
#   churn     repeated link losses leave threads, descriptors and the
#             stand-in's objects flat
set -euo pipefail
case_name="$1" exe="$2"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/startup/process_lib.sh
source "$here/../startup/process_lib.sh"
BRIDGE=("$exe")
CONTROL_PORT=47002
SERVICE_UUID=12E61727-B41A-436E-A1A4-BF0A6C7EC7BC
SUBSCRIBE="subscribe 12E61728-B41A-436E-A1A4-BF0A6C7EC7BC"
# shellcheck source=tests/support/phone_scenarios.sh
source "$here/../support/phone_scenarios.sh"

no_dropped_writes() {
  if phone_log | grep '^write dropped'; then
    fail "$1: a write without response sent while CoreBluetooth could not take it"
  fi
}

case "$case_name" in
  relay)
    # Filtered by the service, every advertisement reported; services looked
    # up by UUID; no write dropped.
    relay_linked() {
      [ "$(count_log "discover services $SERVICE_UUID")" = 1 ] || fail "services not looked up by UUID"
    }
    relay_relinked() { no_dropped_writes relay; }
    relay_scenario "scan $SERVICE_UUID duplicates" "cancel phone"
    ;;

  faults)
    # No write dropped; under backpressure the linked message is held while
    # CoreBluetooth cannot take it and written once it can; no decoy.
    fault_recovered() {
      no_dropped_writes "$1"
      if [ "$1" = backpressure ]; then
        first_ready=$(phone_log | grep -nxF "ready to send" | head -1 | cut -d: -f1)
        first_write=$(phone_log | grep -nxF "$LINKED_WRITE" | head -1 | cut -d: -f1)
        ((first_ready < first_write)) || fail "backpressure: written before CoreBluetooth was ready"
      fi
      no_decoy "$1"
    }
    faults_scenario <<'TABLE'
radio_off|  BLE scan error: Bluetooth is turned off (turn it on in System Settings > Bluetooth)|
unauthorized|  BLE scan error: macOS has not allowed the bridge to use Bluetooth (allow it in System Settings > Privacy & Security > Bluetooth)|
unsupported|  BLE scan error: this Mac has no Bluetooth LE|
state_mid_scan|  BLE scan error: Bluetooth is turned off (turn it on in System Settings > Bluetooth)|
refuse||refused
no_answer||cancel phone
discovery_fail||discover services 12E61727-B41A-436E-A1A4-BF0A6C7EC7BC
services_modified||modified
backpressure||ready to send
TABLE
    ;;

  churn)
    start_sim
    start_bridge
    wait_ready 1
    measure() {
      threads=$(find "/proc/$bridge/task" -mindepth 1 -maxdepth 1 | wc -l)
      fds=$(find "/proc/$bridge/fd" -mindepth 1 -maxdepth 1 | wc -l)
      objects=$(state_value objects)
    }
    rounds=40
    for i in $(seq 1 $rounds); do
      phone lose >/dev/null
      wait_ready $((i + 1))
      bridge_running || fail "the bridge ended"
      if ((i == 5)); then
        measure
        base="$threads $fds $objects"
      fi
    done
    measure
    read -r t0 f0 o0 <<<"$base"
    echo "after 5 losses:  threads $t0, descriptors $f0, objects $o0"
    echo "after $rounds:  threads $threads, descriptors $fds, objects $objects"
    ((objects <= o0 + 1)) || fail "CoreBluetooth objects kept alive: $o0 -> $objects"
    ((threads <= t0 + 1)) || fail "threads grew: $t0 -> $threads"
    ((fds <= f0 + 2)) || fail "descriptors grew: $f0 -> $fds"
    [ "$(state_value delegates)" = 1 ] || fail "not one peripheral delegate while connected"
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
