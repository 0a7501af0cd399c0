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
windows="$here/../windows"
# shellcheck source=tests/startup/process_lib.sh
source "$here/../startup/process_lib.sh"

tmp="$(mktemp -d /tmp/lofthaven-cb-phone-XXXXXX)"
bridge="" sim=""
cleanup() {
  [ -z "$bridge" ] || kill -KILL "$bridge" 2>/dev/null || true
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

CONTROL_PORT=47002
export LOFTHAVEN_PHONE_CONTROL=$CONTROL_PORT
export LOFTHAVEN_PHONE_LOG="$tmp/phone.log"
SERVICE_UUID=12E61727-B41A-436E-A1A4-BF0A6C7EC7BC
SUBSCRIBE="subscribe 12E61728-B41A-436E-A1A4-BF0A6C7EC7BC"
LINKED_WRITE="write without-response 12e61729-b41a-436e-a1a4-bf0a6c7ec7bc $(printf '%s' '{"port": 921, "linked": true}' | od -An -tx1 | tr -d ' \n')"

phone() { /usr/bin/python3 "$windows/phone_ctl.py" "$CONTROL_PORT" "$@"; }
phone_log() { cat "$tmp/phone.log" 2>/dev/null || true; }
count_log() { phone_log | grep -cxF "$1" || true; }
screen() { cat "$tmp/out"; }
screen_has_line() { screen | grep -qxF "$1"; }
screen_since() { tail -c +"$(($1 + 1))" "$tmp/out"; }
out_size() { stat -c %s "$tmp/out"; }
state_value() { phone state | tr ' ' '\n' | sed -n "s/^$1=//p"; }

# wait_for SECONDS WHAT COMMAND... : polls until COMMAND succeeds.
wait_for() {
  local limit="$1" what="$2"
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    if ((SECONDS >= end)); then
      echo "--- screen" >&2
      screen | tail -20 >&2 || true
      echo "--- stand-in log" >&2
      phone_log | tail -20 >&2
      echo "--- errors" >&2
      tail -5 "$tmp/err" >&2 || true
      fail "$what (within $limit s)"
    fi
    sleep 0.1
  done
}
log_count_at_least() { (($(count_log "$1") >= $2)); }
bridge_running() { kill -0 "$bridge" 2>/dev/null; }
no_dropped_writes() {
  if phone_log | grep '^write dropped'; then
    fail "$1: a write without response sent while CoreBluetooth could not take it"
  fi
}

start_sim() {
  /usr/bin/python3 "$windows/fake_gspro.py" serve 921 "$tmp/gspro.bin" "$tmp/listening" &
  sim=$!
  wait_for 30 "fake GSPro listening" test -e "$tmp/listening"
}
start_bridge() {
  "$exe" >"$tmp/out" 2>"$tmp/err" &
  bridge=$!
}
stop_bridge() {
  kill -KILL "$bridge" 2>/dev/null || true
  wait "$bridge" 2>/dev/null || true
  bridge=""
}
# Connected, subscribed, and told which simulator is linked: the Ready state.
wait_ready() {
  wait_for 60 "connection $1 to the phone" log_count_at_least "$SUBSCRIBE" "$1"
  wait_for 30 "linked message $1, written without response" log_count_at_least "$LINKED_WRITE" "$1"
}

case "$case_name" in
  relay)
    start_sim
    start_bridge
    wait_ready 1
    [ "$(count_log "connected")" = 1 ] || fail "not one link"
    # Filtered by the service, every advertisement reported.
    [ "$(phone_log | sed -n 1p)" = "scan $SERVICE_UUID duplicates" ] ||
      fail "not a scan for the service with duplicates: $(phone_log | sed -n 1p)"
    [ "$(count_log "discover services $SERVICE_UUID")" = 1 ] || fail "services not looked up by UUID"

    # Twenty shots with bytes of every kind but the line end the check splits
    # heartbeats by, notified in one burst.
    commands=()
    for i in $(seq 1 20); do
      hex="$(printf '{"shot": %d, "raw": "' "$i" | od -An -tx1 | tr -d ' \n')00ff7f80$(printf '%02x' "$i")c3a9227d0a"
      echo "$hex" >>"$tmp/shots"
      commands+=("notify $hex")
    done
    phone "${commands[@]}" >/dev/null
    check_shots() {
      local status=0
      /usr/bin/python3 "$windows/fake_gspro.py" check "$tmp/gspro.bin" "$tmp/shots" >"$tmp/check" || status=$?
      ((status == 1)) && { cat "$tmp/check" >&2; fail "GSPro did not receive the shots exactly"; }
      ((status == 0))
    }
    wait_for 60 "twenty shots at GSPro" check_shots
    wait_for 30 "the screen counting twenty shots" grep -q "Shots relayed: 20" "$tmp/out"
    phone_log | grep -q "^connect decoy" && fail "the decoy was connected"

    # The phone walks away: the screen searches again, the bridge reconnects.
    before="$(out_size)"
    phone lose >/dev/null
    searching() { screen_since "$before" | grep -q "iPhone (BLE)           searching…"; }
    wait_for 10 "searching… after the link loss" searching
    wait_ready 2
    phone_log | grep -q "^connect decoy" && fail "the decoy was connected"
    no_dropped_writes relay

    # Ctrl+C: the phone is let go, "Bye!", status 0.
    kill -INT "$bridge"
    status=0
    wait "$bridge" || status=$?
    bridge=""
    [ "$status" = 0 ] || fail "Ctrl+C ended with status $status"
    [ "$(screen | tail -n 1)" = "  Bye!" ] || fail "no Bye! at the end: $(screen | tail -n 2)"
    [ "$(phone_log | tail -n 2 | tr '\n' '|')" = "cancel phone|disconnected|" ] ||
      fail "the phone was not let go at the end: $(phone_log | tail -n 3 | tr '\n' '|')"
    ;;

  faults)
    start_sim
    # fault | what the golfer sees | what the stand-in saw, twice: the bridge
    # carried on after the first failure
    while IFS='|' read -r fault line seen; do
      : >"$tmp/phone.log"
      LOFTHAVEN_PHONE_FAULT="$fault" start_bridge
      [ -z "$seen" ] || wait_for 60 "$fault: seen by the phone" log_count_at_least "$seen" 2
      if [ -n "$line" ]; then
        wait_for 30 "$fault: its scan-error line" screen_has_line "$line"
      else
        # The engine ends a failed connection without a message and searches again.
        screen | grep -q "BLE scan error" && fail "$fault: a scan-error line"
      fi
      phone "fault none" >/dev/null
      wait_ready 1
      wait_for 10 "$fault: connected on screen" grep -q "iPhone (BLE)           connected" "$tmp/out"
      no_dropped_writes "$fault"
      if [ "$fault" = backpressure ]; then
        # Held while CoreBluetooth could not take it, written once it could.
        first_ready=$(phone_log | grep -nxF "ready to send" | head -1 | cut -d: -f1)
        first_write=$(phone_log | grep -nxF "$LINKED_WRITE" | head -1 | cut -d: -f1)
        ((first_ready < first_write)) || fail "backpressure: written before CoreBluetooth was ready"
      fi
      phone_log | grep -q "^connect decoy" && fail "$fault: the decoy was connected"
      stop_bridge
    done <<'TABLE'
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
