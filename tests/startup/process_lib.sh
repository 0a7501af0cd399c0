# shellcheck shell=bash disable=SC2034  # variables here are for the scripts that source this file
# Helpers for tests that run the real bridge program as a golfer would.
# Sourced by bash scripts; RUNNER (an array, maybe empty, e.g. (wine)) runs
# the program. Output compared here has carriage returns removed, so the same
# expectations hold for a Windows build.

FIXTURES="$(cd "$(dirname "${BASH_SOURCE[0]}")/fixtures" && pwd)"
USAGE_LINE='Usage: bridge [-h] [--version] [--setup-startup] [--diagnose]'
WAITING_TEXT='Waiting for GSPro or OpenGolfSim on this computer'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# expect_same EXPECTED_FILE ACTUAL_FILE WHAT
expect_same() {
  if ! cmp -s "$1" "$2"; then
    echo "--- expected $3" >&2
    cat -A "$1" >&2
    echo "--- actual $3" >&2
    cat -A "$2" >&2
    fail "$3 differs"
  fi
}

strip_cr() { tr -d '\r' <"$1" >"$1.lf" && mv "$1.lf" "$1"; }

write_help() {
  printf '%s\n' "$USAGE_LINE" '' 'Lofthaven BLE→TCP Bridge' '' 'Options:' \
    '  -h,--help         Show this help message and exit' \
    '  --version         Show the version and exit' \
    '  --setup-startup   Install as an auto-start service, then run normally' \
    '  --diagnose        Check the phone link step by step, then exit' '' \
    'While it runs, the bridge shows your shots at http://127.0.0.1:8421/dashboard' >"$1"
}

# run_to_end OUT ERR ARGS... : runs a command line that ends by itself; its
# exit status is left in STATUS.
run_to_end() {
  local out="$1" err="$2"
  shift 2
  STATUS=0
  timeout 60 "${RUNNER[@]}" "$@" >"$out" 2>"$err" || STATUS=$?
  strip_cr "$out"
  strip_cr "$err"
}

# run_until_screen OUT ERR COMMAND... : starts the bridge with its stdout on
# a pipe, waits until its status screen is out, stops it with SIGTERM and
# leaves its exit status in STATUS. AFTER_STOP, when set, is run once the
# bridge is stopped (e.g. to end helpers that keep the pipe open).
run_until_screen() {
  local out="$1" err="$2"
  shift 2
  local fifo
  fifo="$(mktemp -u "${TMPDIR:-/tmp}/lofthaven-pipe-XXXXXX")"
  mkfifo "$fifo"
  cat <"$fifo" >"$out" &
  local reader=$!
  "$@" >"$fifo" 2>"$err" &
  local pid=$!
  local deadline=$((SECONDS + 60))
  until grep -q "$WAITING_TEXT" "$out" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$out" "$err" >&2
      fail "the bridge ended before its status screen"
    fi
    ((SECONDS < deadline)) || fail "no status screen within 60 s"
    sleep 0.1
  done
  # The callers check that nothing unwanted follows the screen (a line on
  # stderr, a stray redraw). Absence has no event to wait for, so the bridge
  # gets a short, bounded moment to show it before it is stopped.
  sleep 0.3
  kill -TERM "$pid"
  STATUS=0
  wait "$pid" || STATUS=$?
  if [ -n "${AFTER_STOP:-}" ]; then
    $AFTER_STOP
  fi
  wait "$reader" || true
  rm -f "$fifo"
  strip_cr "$out"
  strip_cr "$err"
}

# expect_starts_with EXPECTED_FILE ACTUAL_FILE WHAT
expect_starts_with() {
  head -c "$(stat -c %s "$1")" "$2" >"$2.head"
  expect_same "$1" "$2.head" "$3"
}
