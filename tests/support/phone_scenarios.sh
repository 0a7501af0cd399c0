# shellcheck shell=bash disable=SC2034  # variables here are for the scripts that source this file
# The phone tests' kit, shared by the bridges that find their phone through a
# stand-in platform (tools/cb_phone, tools/winrt_phone): a scratch folder,
# the stand-in's control channel and log, the screen, a fake GSPro on 921,
# and the scenarios both platforms play. Sourced after
# tests/startup/process_lib.sh, with these set first:
#   BRIDGE        the command line that runs the bridge (an array)
#   CONTROL_PORT  the stand-in's control port
#   SUBSCRIBE     the stand-in's log line for a subscription to shots
#   STRIP_CR      1 where the output has CRLF line ends (Wine)
# A script may then redefine the hooks: after_stop (once a bridge has
# ended), and those the scenarios below name.

PHONE_TOOLS="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
tmp="$(mktemp -d /tmp/lofthaven-phone-XXXXXX)"
bridge="" sim=""
after_stop() { :; }
cleanup() {
  [ -z "$bridge" ] || kill -KILL "$bridge" 2>/dev/null || true
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  after_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

export LOFTHAVEN_PHONE_CONTROL=$CONTROL_PORT
export LOFTHAVEN_PHONE_LOG="$tmp/phone.log"
LINKED_WRITE="write without-response 12e61729-b41a-436e-a1a4-bf0a6c7ec7bc $(printf '%s' '{"port": 921, "linked": true}' | od -An -tx1 | tr -d ' \n')"

# Text as the tests compare it: without carriage returns where Wine adds them.
as_text() { if [ "${STRIP_CR:-0}" = 1 ]; then tr -d '\r'; else cat; fi; }

phone() { /usr/bin/python3 "$PHONE_TOOLS/phone_ctl.py" "$CONTROL_PORT" "$@"; }
phone_log() { as_text 2>/dev/null <"$tmp/phone.log" || true; }
count_log() { phone_log | grep -cxF "$1" || true; }
screen() { as_text <"$tmp/out"; }
screen_has_line() { screen | grep -qxF "$1"; }
screen_since() { tail -c +"$(($1 + 1))" "$tmp/out" | as_text; }
out_size() { stat -c %s "$tmp/out"; }
state_value() { phone state | tr ' ' '\n' | sed -n "s/^$1=//p"; }

# wait_for SECONDS WHAT COMMAND... : polls until COMMAND succeeds; past the
# limit, shows the screen, the stand-in's log and stderr, and fails.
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
      as_text 2>/dev/null <"$tmp/err" | tail -5 >&2 || true
      fail "$what (within $limit s)"
    fi
    sleep 0.1
  done
}
log_count_at_least() { (($(count_log "$1") >= $2)); }
bridge_running() { kill -0 "$bridge" 2>/dev/null; }
no_decoy() {
  if phone_log | grep -q "^connect decoy"; then
    fail "$1: the decoy was connected"
  fi
}

start_sim() {
  /usr/bin/python3 "$PHONE_TOOLS/fake_gspro.py" serve 921 "$tmp/gspro.bin" "$tmp/listening" &
  sim=$!
  wait_for 30 "fake GSPro listening" test -e "$tmp/listening"
}
start_bridge() {
  "${BRIDGE[@]}" >"$tmp/out" 2>"$tmp/err" &
  bridge=$!
}
stop_bridge() {
  kill -KILL "$bridge" 2>/dev/null || true
  wait "$bridge" 2>/dev/null || true
  bridge=""
  after_stop
}
# Connected, subscribed, and told which simulator is linked: the Ready state.
wait_ready() {
  wait_for 60 "connection $1 to the phone" log_count_at_least "$SUBSCRIBE" "$1"
  wait_for 30 "linked message $1, written without response" log_count_at_least "$LINKED_WRITE" "$1"
}

# The shots in $tmp/shots have reached GSPro, each whole; fails at once on
# a wrong byte.
shots_at_gspro() {
  local status=0
  /usr/bin/python3 "$PHONE_TOOLS/fake_gspro.py" check "$tmp/gspro.bin" "$tmp/shots" >"$tmp/check" || status=$?
  if ((status == 1)); then
    cat "$tmp/check" >&2
    fail "GSPro did not receive the shots exactly"
  fi
  ((status == 0))
}
# searching_since SIZE: the screen has said "searching…" past its first SIZE bytes.
searching_since() { screen_since "$1" | grep -q "iPhone (BLE)           searching…"; }

# relay_scenario FIRST_SCAN LET_GO: shots relayed byte for byte, the decoy
# left alone, link loss and reconnection, Ctrl+C. FIRST_SCAN is the stand-in's
# first log line, LET_GO the line with which it sees the phone let go at the
# end. Hooks: relay_linked and relay_relinked, the platform's own checks once
# the phone is first ready and once it is ready again.
relay_linked() { :; }
relay_relinked() { :; }
relay_scenario() {
  local first_scan="$1" let_go="$2"
  start_sim
  start_bridge
  wait_ready 1
  [ "$(count_log "connected")" = 1 ] || fail "not one link"
  [ "$(phone_log | sed -n 1p)" = "$first_scan" ] ||
    fail "the first scan is not \"$first_scan\": $(phone_log | sed -n 1p)"
  relay_linked

  # Twenty shots with bytes of every kind but the line end the check splits
  # heartbeats by, notified in one burst.
  local commands=() i hex
  for i in $(seq 1 20); do
    hex="$(printf '{"shot": %d, "raw": "' "$i" | od -An -tx1 | tr -d ' \n')00ff7f80$(printf '%02x' "$i")c3a9227d0a"
    echo "$hex" >>"$tmp/shots"
    commands+=("notify $hex")
  done
  phone "${commands[@]}" >/dev/null
  wait_for 60 "twenty shots at GSPro" shots_at_gspro
  wait_for 30 "the screen counting twenty shots" grep -q "Shots relayed: 20" "$tmp/out"
  no_decoy relay

  # The phone walks away: the screen searches again, the bridge reconnects.
  local before
  before="$(out_size)"
  phone lose >/dev/null
  wait_for 10 "searching… after the link loss" searching_since "$before"
  wait_ready 2
  no_decoy relay
  relay_relinked

  # Ctrl+C (under Wine raised from SIGINT): the phone is let go, "Bye!", status 0.
  kill -INT "$bridge"
  local status=0
  wait "$bridge" || status=$?
  bridge=""
  [ "$status" = 0 ] || fail "Ctrl+C ended with status $status"
  [ "$(screen | tail -n 1)" = "  Bye!" ] || fail "no Bye! at the end: $(screen | tail -n 2)"
  [ "$(phone_log | tail -n 2 | tr '\n' '|')" = "$let_go|disconnected|" ] ||
    fail "the phone was not let go at the end: $(phone_log | tail -n 3 | tr '\n' '|')"
}

# faults_scenario < TABLE: each fault of the stand-in's table, then its
# recovery, a fresh bridge for each. A table line is
#   fault | what the golfer sees | what the stand-in saw
# and the stand-in must see it twice: the bridge carried on after the first
# failure. Without a line to see, the engine ends a failed connection without
# a message and searches again. Hooks: fault_unseen FAULT, the platform's own
# checks of such a silent failure, and fault_recovered FAULT, once the bridge
# is connected after the fault is cleared.
fault_unseen() { :; }
fault_recovered() { :; }
faults_scenario() {
  start_sim
  local fault line seen
  while IFS='|' read -r fault line seen; do
    : >"$tmp/phone.log"
    LOFTHAVEN_PHONE_FAULT="$fault" start_bridge
    [ -z "$seen" ] || wait_for 60 "$fault: attempt seen by the phone" log_count_at_least "$seen" 2
    if [ -n "$line" ]; then
      wait_for 30 "$fault: its scan-error line" screen_has_line "$line"
    else
      screen | grep -q "BLE scan error" && fail "$fault: a scan-error line"
      fault_unseen "$fault"
    fi
    phone "fault none" >/dev/null
    wait_ready 1
    wait_for 10 "$fault: connected on screen" grep -q "iPhone (BLE)           connected" "$tmp/out"
    fault_recovered "$fault"
    stop_bridge
  done
}
