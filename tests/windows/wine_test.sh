#!/usr/bin/env bash
# The Windows bridge.exe under Wine: command line, Run-key installation,
# the screen clearing on a terminal,
# status screen and the GSPro link. Runs in a network namespace of its own
# (the program uses the real ports) with WINEPREFIX and WINEDEBUG from CTest.
# Usage: wine_test.sh CASE WINE BRIDGE_EXE STATUS_SCREEN_FILE
set -euo pipefail
case_name="$1" wine="$2" exe="$3" screen="$4"
# shellcheck source=tests/startup/process_lib.sh
source "$(dirname "$0")/../startup/process_lib.sh"
# shellcheck disable=SC2034 # used by process_lib.sh
RUNNER=("$wine")
: "${WINEPREFIX:?}"

tmp="$(mktemp -d /tmp/lofthaven-windows-XXXXXX)"
stop_wineserver() { wineserver -k 2>/dev/null || true; }
trap 'stop_wineserver; rm -rf "$tmp"' EXIT
AFTER_STOP=stop_wineserver # it may hold the bridge's stdout pipe open
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'

case "$case_name" in
  cli)
    write_help "$tmp/help"
    for flag in -h --help; do
      run_to_end "$tmp/out" "$tmp/err" "$exe" "$flag"
      [ "$STATUS" = 0 ] || fail "$flag exited $STATUS"
      expect_same "$tmp/help" "$tmp/out" "help of $flag"
      [ ! -s "$tmp/err" ] || fail "$flag wrote to stderr"
    done
    run_to_end "$tmp/out" "$tmp/err" "$exe" --bogus
    [ "$STATUS" = 2 ] || fail "--bogus exited $STATUS"
    printf '%s\n' "$USAGE_LINE" 'bridge: error: unrecognised argument: --bogus' >"$tmp/expected.err"
    expect_same "$tmp/expected.err" "$tmp/err" "stderr of --bogus"
    [ ! -s "$tmp/out" ] || fail "--bogus wrote to stdout"
    ;;

  status_screen)
    # Without options the status screen is the very first output, UTF-8
    # through a pipe, byte for byte apart from the line ends.
    run_until_screen "$tmp/out" "$tmp/err" "$wine" "$exe"
    expect_starts_with "$screen" "$tmp/out" "start of stdout without options"
    [ ! -s "$tmp/err" ] || fail "stderr not empty without options"
    ;;

  setup_startup)
    { printf '%s\n' '✅  Added to Windows startup (HKCU\…\Run).' ''; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" "$wine" "$exe" --setup-startup
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout of --setup-startup"
    [ ! -s "$tmp/err" ] || fail "stderr not empty"
    "$wine" reg query "$RUN_KEY" /v LofthavenBridge | tr -d '\r' >"$tmp/query"
    # Quoted: unquoted, Windows would split the path at its spaces and try
    # the shorter names first (C:\Program.exe for C:\Program Files\…).
    want="    LofthavenBridge    REG_SZ    \"$(winepath -w "$exe" | tr -d '\r')\""
    grep -qxF "$want" "$tmp/query" || { cat "$tmp/query" >&2; fail "Run value is not: $want"; }

    # Again, by a prefix of the option, from a folder whose name is not
    # ASCII: the value is replaced and keeps every character (checked in an
    # export, which is UTF-16, unlike the console's code page).
    dir="$WINEPREFIX/drive_c/Program Files/Lofthaven Brücke ⛳"
    mkdir -p "$dir"
    cp "$exe" "$dir/bridge.exe"
    run_until_screen "$tmp/out" "$tmp/err" "$wine" "$dir/bridge.exe" --setup
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout of --setup"
    "$wine" reg export "$RUN_KEY" "$(winepath -w "$tmp/run.reg" | tr -d '\r')" /y >/dev/null
    iconv -f UTF-16 -t UTF-8 "$tmp/run.reg" | tr -d '\r' | grep '^"LofthavenBridge"=' >"$tmp/value"
    printf '%s\n' '"LofthavenBridge"="\"C:\\Program Files\\Lofthaven Brücke ⛳\\bridge.exe\""' >"$tmp/expected.value"
    expect_same "$tmp/expected.value" "$tmp/value" "exported Run value"

    # Without the Run key: one line saying what failed, no confirmation,
    # and the bridge runs all the same.
    "$wine" reg delete "$RUN_KEY" /f >/dev/null
    { printf '\n'; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" "$wine" "$exe" --setup-startup
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout after a failed installation"
    [ "$(wc -l <"$tmp/err")" = 1 ] || fail "not one error line"
    grep -q '^❌  Windows startup entry not added: cannot open HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run: .* (error 2)$' \
      "$tmp/err" || { cat "$tmp/err" >&2; fail "unclear error line"; }
    ;;

  planted_cmd)
    # On a terminal each redraw clears the screen through the command
    # interpreter. A cmd.bat left in the current folder (a download, say)
    # must never be what runs; the real interpreter still clears.
    work="$tmp/Golf Downloads"
    mkdir -p "$work"
    printf '@echo planted>"%s"\r\n' "$(winepath -w "$tmp/planted" | tr -d '\r')" >"$work/cmd.bat"
    printf -v command '%q ' "$wine" "$exe"
    (cd "$work" && exec script -qfec "$command" "$tmp/typescript" >/dev/null 2>&1 </dev/null) &
    terminal=$!
    deadline=$((SECONDS + 60))
    # The console draws cell by cell with control sequences between, spaces
    # as cursor moves: the text is looked for without either.
    shown() { sed -e $'s/\e\\[[0-9;?]*[A-Za-z]//g' -e 's/[[:space:]]//g' "$tmp/typescript" 2>/dev/null | tr -d '\n'; }
    until shown | grep -qF "${WAITING_TEXT// /}"; do
      kill -0 "$terminal" 2>/dev/null || { cat "$tmp/typescript" >&2; fail "the bridge ended before its status screen"; }
      ((SECONDS < deadline)) || { cat "$tmp/typescript" >&2; fail "no status screen within 60 s"; }
      sleep 0.1
    done
    sleep 1 # a redraw that ran the planted script has had time to show it
    kill -TERM "$terminal" 2>/dev/null || true
    stop_wineserver
    wait "$terminal" || true
    [ ! -e "$tmp/planted" ] || fail "the cmd.bat in the current folder ran"
    # Cleared before the screen was drawn: cls wipes the console and homes
    # the cursor, which nothing else does before the first line is drawn.
    # (The first line of the typescript is script's own header.)
    tail -n +2 "$tmp/typescript" >"$tmp/terminal"
    first_draw="$(grep -aob '=' "$tmp/terminal" | head -1 | cut -d: -f1)"
    homes="$(head -c "${first_draw:-0}" "$tmp/terminal" | { grep -ao $'\e\\[H' || true; } | wc -l)"
    ((homes >= 1)) || fail "the screen was not cleared before it was drawn ($homes cursor homes)"
    ;;

  gspro)
    # A fake GSPro on the Linux side of loopback records the first line it
    # receives from the Windows program.
    /usr/bin/python3 - "$tmp" <<'PY' &
import socket, sys
folder = sys.argv[1]
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 921))
server.listen(1)
server.settimeout(90)
open(folder + "/listening", "w").close()
conn, _ = server.accept()
conn.settimeout(60)
data = b""
while b"\n" not in data:
    chunk = conn.recv(4096)
    if not chunk:
        break
    data += chunk
with open(folder + "/received", "wb") as f:
    f.write(data.split(b"\n")[0] + b"\n")
PY
    fake=$!
    tries=0
    until [ -e "$tmp/listening" ]; do
      tries=$((tries + 1))
      ((tries < 100)) || fail "fake GSPro did not start"
      sleep 0.1
    done
    "$wine" "$exe" >"$tmp/out" 2>"$tmp/err" &
    bridge=$!
    wait "$fake" || fail "fake GSPro received nothing"
    kill -TERM "$bridge" 2>/dev/null || true
    wait "$bridge" || true
    printf '%s\n' '{"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 1, "APIversion": "1", "ShotDataOptions": {"ContainsBallData": false, "ContainsClubData": false, "LaunchMonitorIsReady": true, "LaunchMonitorBallDetected": false, "IsHeartBeat": false}}' >"$tmp/expected"
    expect_same "$tmp/expected" "$tmp/received" "first message to GSPro"
    ;;

  one_engine)
    # Two bridge.exe of one user in one session: the second starts no
    # engine, says so, and takes over when the first is killed (the mutex
    # it held is abandoned, which counts as free). Connections to GSPro and
    # the status port's listener are counted on the Linux side.
    /usr/bin/python3 "$(dirname "$0")/../support/fake_gspro.py" serve 921 "$tmp/record" "$tmp/listening" &
    fake=$!
    tries=0
    until [ -e "$tmp/listening" ]; do
      tries=$((tries + 1))
      ((tries < 100)) || fail "fake GSPro did not start"
      sleep 0.1
    done
    waiting='Lofthaven Bridge is already running on this computer.'
    linked='Simulator              GSPro'
    connected_now() { ss -Htn state established 'dport = :921' | wc -l; }
    wait_until() {  # wait_until SECONDS WHAT COMMAND...
      local limit=$(($1 * 10)) what="$2" tries=0
      shift 2
      until "$@"; do
        tries=$((tries + 1))
        ((tries < limit)) || fail "$what"
        sleep 0.1
      done
    }
    "$wine" "$exe" >"$tmp/first.out" 2>"$tmp/first.err" &
    first=$!
    wait_until 60 "the first bridge did not link GSPro" grep -q "$linked" "$tmp/first.out"
    "$wine" "$exe" >"$tmp/second.out" 2>"$tmp/second.err" &
    second=$!
    wait_until 60 "the second bridge did not say that one runs" grep -qF "$waiting" "$tmp/second.out"
    # Absence has no event: two of the monitor's 3 s cycles to show itself.
    sleep 6
    [ "$(connected_now)" = 1 ] || fail "$(connected_now) connections to GSPro with two bridges running"
    ! grep -q "$linked" "$tmp/second.out" || fail "the waiting bridge linked GSPro"
    [ ! -s "$tmp/second.err" ] || fail "the waiting bridge wrote to stderr: $(cat "$tmp/second.err")"
    kill -9 "$first"
    wait "$first" 2>/dev/null || true
    wait_until 60 "the second bridge did not take over" grep -q "$linked" "$tmp/second.out"
    [ "$(connected_now)" = 1 ] || fail "$(connected_now) connections to GSPro after the takeover"
    kill -TERM "$second" 2>/dev/null || true
    wait "$second" || true
    kill "$fake" 2>/dev/null || true
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
