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
source "$here/../../startup/process_lib.sh"
: "${WINEPREFIX:?}"
BRIDGE=("$wine" "$exe")
CONTROL_PORT=47001
SUBSCRIBE=subscribe
STRIP_CR=1
# shellcheck source=tests/support/phone_scenarios.sh
source "$here/../../support/phone_scenarios.sh"
after_stop() { wineserver -k 2>/dev/null || true; }
LOFTHAVEN_PHONE_LOG="$(winepath -w "$tmp/phone.log" | tr -d '\r')"
export LOFTHAVEN_PHONE_LOG
SCAN="scan active 12e61727-b41a-436e-a1a4-bf0a6c7ec7bc"

case "$case_name" in
  relay)
    # An active scan filtered by the service; every GATT lookup past Windows' cache.
    relay_linked() {
      if phone_log | grep -E '^(connect|characteristics) ' | grep -v ' uncached$'; then
        fail "a cached GATT lookup"
      fi
    }
    relay_scenario "$SCAN" "close phone"
    ;;

  faults)
    fault_unseen() { [ "$(count_log "connected")" = 0 ] || fail "$1: connected regardless"; }
    faults_scenario <<'TABLE'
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
