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
#   permission  Bluetooth refused or restricted: told before any manager is
#             made, asked again at each scan, and the phone found once allowed
#   writes    the linked message reaches the phone though CoreBluetooth
#             says NO at first, or for ever, and never calls back
# In every case the stand-in ends the program at a CoreBluetooth call made
# off the manager's queue; after_stop makes sure none was.
set -euo pipefail
case_name="$1" exe="$2"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/startup/process_lib.sh
source "$here/../../startup/process_lib.sh"
BRIDGE=("$exe")
CONTROL_PORT=47002
SERVICE_UUID=12E61727-B41A-436E-A1A4-BF0A6C7EC7BC
SUBSCRIBE="subscribe 12E61728-B41A-436E-A1A4-BF0A6C7EC7BC"
# shellcheck source=tests/support/phone_scenarios.sh
source "$here/../../support/phone_scenarios.sh"

after_stop() {
  if grep -h '^off queue' "$tmp/phone.log" 2>/dev/null; then
    fail "CoreBluetooth called off the manager's queue"
  fi
}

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
unauthorized|  BLE scan error: macOS has not allowed the bridge to use Bluetooth (allow it, or the terminal it runs in, in System Settings > Privacy & Security > Bluetooth)|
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

  permission)
    start_sim
    while IFS='|' read -r authorization line; do
      : >"$tmp/phone.log"
      LOFTHAVEN_PHONE_AUTHORIZATION="$authorization" start_bridge
      wait_for 30 "$authorization: its scan-error line" screen_has_line "$line"
      # The next scan, 3 s on, asks again, and still makes no manager.
      before="$(out_size)"
      wait_for 10 "$authorization: asked again" sh -c "tail -c +$((before + 1)) '$tmp/out' | grep -qF 'BLE scan error'"
      bridge_running || fail "$authorization: the bridge ended"
      [ "$(state_value managers)" = 0 ] || fail "$authorization: a manager was made without permission"
      # Allowed in System Settings: the next scan finds the phone.
      phone "authorization allowed" >/dev/null
      wait_ready 1
      [ "$(state_value managers)" = 1 ] || fail "$authorization: not one manager once allowed"
      stop_bridge
    done <<'TABLE'
denied|  BLE scan error: macOS has not allowed the bridge to use Bluetooth (allow it, or the terminal it runs in, in System Settings > Privacy & Security > Bluetooth)
restricted|  BLE scan error: Bluetooth is restricted on this Mac (whoever manages it must allow the bridge to use it)
TABLE
    ;;

  writes)
    # macOS 11.0 and 11.1 on a new link: canSendWriteWithoutResponse NO for
    # the first polls, and no peripheralIsReadyToSendWriteWithoutResponse:.
    start_sim
    LOFTHAVEN_PHONE_FAULT=slow_ready start_bridge
    wait_ready 1
    [ "$(count_log "not ready to send")" = 3 ] || fail "slow_ready: not asked again until YES"
    # NO for ever, though the link takes the write: sent anyway.
    phone "fault stuck_ready" >/dev/null
    phone lose >/dev/null
    wait_ready 2
    refused=$(count_log "not ready to send")
    ((refused >= 3 + 10)) || fail "stuck_ready: sent before the wait was over ($((refused - 3)) NOs)"
    ! phone_log | grep -qxF "ready to send" || fail "the stand-in called back"
    no_dropped_writes writes
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
