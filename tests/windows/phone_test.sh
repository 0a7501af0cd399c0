#!/usr/bin/env bash
# bridge.exe under Wine, finding its phone through the Windows Runtime: the
# stand-in runtime (tools/winrt_phone) registered in the Wine prefix plays the
# phone and a decoy, a fake GSPro listens on 921. Runs in a network namespace
# of its own with WINEPREFIX and WINEDEBUG from CTest.
# Usage: phone_test.sh CASE WINE BRIDGE_EXE
#   relay     shots relayed byte for byte, link loss and reconnection, Ctrl+C
#   faults    radio off (as a Stopped error, a failed Start, a watcher
#             stopping silently or without an error), no radio, access
#             denied, connection refused, GATT lookup failing; each cleared
#   habits    what real Windows does that a kind runtime would not, each
#             survived: Unreachable service lookups, a Disconnected blip, a
#             random address, services changed, completions from several
#             threads and a late status event, an idle link dropped unless
#             a GATT session maintains it
#   diagnose  bridge.exe --diagnose: every step with a phone that sends a
#             shot, then no radio at all
#   churn     100 link losses leave threads, descriptors and references flat
#   no_runtime  a prefix without the stand-in: Bluetooth unavailable, every 3 s
set -euo pipefail
case_name="$1" wine="$2" exe="$3"
here="$(cd "$(dirname "$0")" && pwd)"
# shellcheck source=tests/startup/process_lib.sh
source "$here/../startup/process_lib.sh"
: "${WINEPREFIX:?}"

tmp="$(mktemp -d /tmp/lofthaven-phone-XXXXXX)"
bridge="" sim=""
cleanup() {
  [ -z "$bridge" ] || kill -KILL "$bridge" 2>/dev/null || true
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

CONTROL_PORT=47001
export LOFTHAVEN_PHONE_CONTROL=$CONTROL_PORT
LOFTHAVEN_PHONE_LOG="$(winepath -w "$tmp/phone.log" | tr -d '\r')"
export LOFTHAVEN_PHONE_LOG
STATUS_UUID=12e61729-b41a-436e-a1a4-bf0a6c7ec7bc
LINKED_WRITE="write without-response $STATUS_UUID $(printf '%s' '{"port": 921, "linked": true}' | od -An -tx1 | tr -d ' \n')"

phone() { /usr/bin/python3 "$here/phone_ctl.py" "$CONTROL_PORT" "$@"; }
phone_log() { tr -d '\r' <"$tmp/phone.log" 2>/dev/null || true; }
count_log() { phone_log | grep -cxF "$1" || true; }
screen() { tr -d '\r' <"$tmp/out"; }
screen_has_line() { screen | grep -qxF "$1"; }
screen_since() { tail -c +"$(($1 + 1))" "$tmp/out" | tr -d '\r'; }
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
      fail "$what (within $limit s)"
    fi
    sleep 0.1
  done
}
log_count_at_least() { (($(count_log "$1") >= $2)); }
bridge_running() { kill -0 "$bridge" 2>/dev/null; }

start_sim() {
  /usr/bin/python3 "$here/fake_gspro.py" serve 921 "$tmp/gspro.bin" "$tmp/listening" &
  sim=$!
  wait_for 30 "fake GSPro listening" test -e "$tmp/listening"
}
start_bridge() {
  "$wine" "$exe" >"$tmp/out" 2>"$tmp/err" &
  bridge=$!
}
stop_bridge() {
  kill -KILL "$bridge" 2>/dev/null || true
  wait "$bridge" 2>/dev/null || true
  bridge=""
  wineserver -k 2>/dev/null || true
}
# Connected, subscribed, and told which simulator is linked: the Ready state.
wait_ready() {
  wait_for 60 "connection $1 to the phone" log_count_at_least "subscribe" "$1"
  wait_for 30 "linked message $1, written without response" log_count_at_least "$LINKED_WRITE" "$1"
}

case "$case_name" in
  relay)
    start_sim
    start_bridge
    wait_ready 1
    [ "$(count_log "connected")" = 1 ] || fail "not one link"
    # An active scan filtered by the service; every GATT lookup past Windows' cache.
    [ "$(phone_log | sed -n 1p)" = "scan active 12e61727-b41a-436e-a1a4-bf0a6c7ec7bc" ] ||
      fail "not an active scan for the service: $(phone_log | sed -n 1p)"
    phone_log | grep -E '^(connect|characteristics) ' | grep -v ' uncached$' && fail "a cached GATT lookup"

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
      /usr/bin/python3 "$here/fake_gspro.py" check "$tmp/gspro.bin" "$tmp/shots" >"$tmp/check" || status=$?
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

    # Ctrl+C, as Wine raises it from SIGINT: the phone is let go, "Bye!", status 0.
    kill -INT "$bridge"
    status=0
    wait "$bridge" || status=$?
    bridge=""
    [ "$status" = 0 ] || fail "Ctrl+C ended with status $status"
    [ "$(screen | tail -n 1)" = "  Bye!" ] || fail "no Bye! at the end: $(screen | tail -n 2)"
    [ "$(phone_log | tail -n 2 | tr '\n' '|')" = "close phone|disconnected|" ] ||
      fail "the phone was not disconnected at the end: $(phone_log | tail -n 3 | tr '\n' '|')"
    ;;

  faults)
    start_sim
    # fault | what the golfer sees | what the stand-in saw
    while IFS='|' read -r fault line seen; do
      : >"$tmp/phone.log"
      LOFTHAVEN_PHONE_FAULT="$fault" start_bridge
      # Seen twice: the bridge carried on after the first failure.
      [ -z "$seen" ] || wait_for 60 "$fault: attempt seen by the phone" log_count_at_least "$seen" 2
      if [ -n "$line" ]; then
        wait_for 30 "$fault: its scan-error line" screen_has_line "$line"
      else
        # The engine ends a failed connection without a message and searches again.
        screen | grep -q "BLE scan error" && fail "$fault: a scan-error line"
        [ "$(count_log "connected")" = 0 ] || fail "$fault: connected regardless"
      fi
      phone "fault none" >/dev/null
      wait_ready 1
      wait_for 10 "$fault: connected on screen" grep -q "iPhone (BLE)           connected" "$tmp/out"
      stop_bridge
    done <<'TABLE'
radio_off|  BLE scan error: Bluetooth is turned off (turn it on in Settings > Bluetooth & devices)|scan active 12e61727-b41a-436e-a1a4-bf0a6c7ec7bc
denied|  BLE scan error: Windows denied the bridge access to Bluetooth (allow it in Settings > Privacy & security)|scan active 12e61727-b41a-436e-a1a4-bf0a6c7ec7bc
refuse||connect phone uncached
gatt_fail||connect phone uncached
no_radio|  BLE scan error: no Bluetooth radio found (plug in a Bluetooth adapter)|
start_off|  BLE scan error: Bluetooth is turned off (turn it on in Settings > Bluetooth & devices)|scan active 12e61727-b41a-436e-a1a4-bf0a6c7ec7bc
silent_stop|  BLE scan error: Bluetooth is turned off (turn it on in Settings > Bluetooth & devices)|scan active 12e61727-b41a-436e-a1a4-bf0a6c7ec7bc
stop_success|  BLE scan error: Bluetooth is turned off (turn it on in Settings > Bluetooth & devices)|scan active 12e61727-b41a-436e-a1a4-bf0a6c7ec7bc
TABLE
    screen | grep "BLE scan error" | grep -q "error 0x" && fail "a hex code where a golfer needs words"
    ;;

  diagnose)
    # No simulator: the diagnosis never looks for one.
    status=0
    "$wine" "$exe" --diagnose >"$tmp/out" 2>"$tmp/err" &
    bridge=$!
    wait_for 60 "the diagnosis subscribed" log_count_at_least "subscribe" 1
    phone "notify $(printf '%s' '{"ShotNumber": 1}' | od -An -tx1 | tr -d ' \n')" >/dev/null
    wait "$bridge" || status=$?
    bridge=""
    [ "$status" = 0 ] || fail "diagnosis ended with status $status: $(screen)"
    for step in "Bluetooth adapter" "Scan" "Connect, services and characteristics" "Subscribe to shots" \
      "Link-status write" "Shot" "Disconnect"; do
      screen | grep -q "^✅ $step ([0-9.]* s)" || fail "no ✅ for $step: $(screen)"
    done
    screen | grep -q "❌" && fail "a failed step: $(screen)"
    screen | grep -qE '^   [0-9a-f:]{17} \(random\) .* -?[0-9]+ dBm$' || fail "no address, type and signal: $(screen)"
    screen | grep -qE '^✅ Shot \([0-9.]+ s\): 17 bytes received$' || fail "no shot: $(screen)"
    [ "$(phone_log | tail -n 1)" = "disconnected" ] || fail "the phone was not let go: $(phone_log | tail -n 3)"

    # No radio: the scan says so in words, status 1.
    status=0
    LOFTHAVEN_PHONE_FAULT=no_radio "$wine" "$exe" --diagnose >"$tmp/out" 2>"$tmp/err" || status=$?
    [ "$status" = 1 ] || fail "no radio ended with status $status"
    screen | grep -qE '^❌ Scan \([0-9.]+ s\): no Bluetooth radio found' || fail "no radio: $(screen)"
    ;;

  habits)
    start_sim
    SCAN="scan active 12e61727-b41a-436e-a1a4-bf0a6c7ec7bc"
    # One pass connected and subscribed: no scan after the first, no link dropped.
    one_pass() {
      [ "$(count_log "$SCAN")" = 1 ] || fail "$1: $(count_log "$SCAN") scans before the phone was ready"
      [ "$(count_log "close phone")" = 0 ] || fail "$1: the phone was let go during set-up"
    }
    # The link lasts: two checks of the engine later, still the same one.
    still_linked() {
      sleep 2.5
      one_pass "$1"
      [ "$(count_log "subscribe")" = 1 ] || fail "$1: subscribed again"
    }
    # Over and over: each loss is followed by a new pass.
    recover() {
      for i in 2 3 4 5 6; do
        phone lose >/dev/null
        wait_ready "$i"
      done
      bridge_running || fail "$1: the bridge ended"
    }
    # fault | command once ready | check, then the recovery that follows it
    while IFS='|' read -r fault after check; do
      : >"$tmp/phone.log"
      LOFTHAVEN_PHONE_FAULT="$fault" start_bridge
      case "$check" in
        services)
          wait_ready 1
          phone "$after" >/dev/null
          # Subscribed again within one scan, and shots flow on the new link.
          wait_for 25 "$fault: subscribed again after the services changed" log_count_at_least "subscribe" 2
          wait_ready 2
          ;;
        *)
          wait_ready 1
          [ -z "$after" ] || phone "$after" >/dev/null
          "$check" "$fault"
          ;;
      esac
      [ "$fault" != random_address ] || [ "$(count_log "lookup without address type")" = 0 ] ||
        fail "random_address: looked up without the address type"
      [ "$(count_log "maintain connection")" -ge 1 ] || fail "$fault: no GATT session maintains the link"
      stop_bridge
    done <<'TABLE'
unreachable 3||still_linked
blip||still_linked
random_address||still_linked
none|services_changed|services
threads||recover
idle_drop||still_linked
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
      handlers=$(state_value handlers)
      win_threads=$(state_value threads)
    }
    for i in $(seq 1 100); do
      phone lose >/dev/null
      wait_ready $((i + 1))
      bridge_running || fail "the bridge ended"
      if ((i == 5)); then
        measure
        base="$threads $fds $objects $handlers $win_threads"
      fi
    done
    measure
    read -r t0 f0 o0 h0 w0 <<<"$base"
    echo "after 5 losses: threads $t0, descriptors $f0, objects $o0, handlers $h0, Windows threads $w0"
    echo "after 100:      threads $threads, descriptors $fds, objects $objects, handlers $handlers, Windows threads $win_threads"
    [ "$objects" = "$o0" ] || fail "runtime objects kept alive: $o0 -> $objects"
    [ "$handlers" = "$h0" ] || fail "event handlers left registered: $h0 -> $handlers"
    ((threads <= t0 + 1 && win_threads <= w0 + 1)) || fail "threads grew: $t0 -> $threads"
    ((fds <= f0 + 2)) || fail "descriptors grew: $f0 -> $fds"
    ;;

  no_runtime)
    start_sim
    start_bridge
    line='  BLE scan error: the Windows Bluetooth LE runtime is not available (Windows 10 or later is needed)'
    errors() { screen | grep -cxF "$line" || true; }
    at_least() { (($(errors) >= $1)); }
    wait_for 60 "the first scan-error line" at_least 1
    first=$(date +%s.%N)
    wait_for 30 "the third scan-error line" at_least 3
    third=$(date +%s.%N)
    # Two waits of 3 s lie between the first line and the third.
    awk -v a="$first" -v b="$third" 'BEGIN { exit !(b - a >= 5.5) }' || fail "scan errors closer than 3 s apart"
    screen | grep "BLE scan error" | grep -vxF "$line" && fail "another scan-error text"
    grep -q "Simulator              GSPro" "$tmp/out" || fail "the simulator was not found"
    [ -s "$tmp/gspro.bin" ] || fail "GSPro received nothing"
    [ ! -e "$tmp/phone.log" ] || fail "a stand-in answered in a prefix without one"
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
