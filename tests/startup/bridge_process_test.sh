#!/usr/bin/env bash
# The real console program from the outside: its command line, and the
# LaunchAgent route of --setup-startup with the program in a folder whose
# name needs XML escaping and HOME in a folder of the test's own.
# Usage: bridge_process_test.sh CASE BRIDGE STATUS_SCREEN_FILE
set -euo pipefail
case_name="$1" bridge="$2" screen="$3"
# shellcheck source=tests/startup/process_lib.sh
source "$(dirname "$0")/process_lib.sh"
# shellcheck disable=SC2034 # used by process_lib.sh
RUNNER=()

tmp="$(mktemp -d /tmp/lofthaven-startup-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
mkdir -p "$HOME"
plist="$HOME/Library/LaunchAgents/app.lofthaven.bridge.plist"

# The program in a folder named with &, < and >.
program_dir="$tmp/R&D <tools>"
mkdir -p "$program_dir"
cp "$bridge" "$program_dir/bridge"
program="$program_dir/bridge"

# A launchctl that records its arguments, one per line, and says something.
mkdir -p "$tmp/bin" "$tmp/empty"
cat >"$tmp/bin/launchctl" <<SH
#!/bin/sh
for a in "\$@"; do printf '%s\n' "\$a" >>"$tmp/launchctl.args"; done
echo "launchctl: loaded"
SH
chmod +x "$tmp/bin/launchctl"

expected_plist() { sed "s|@DIR@|$tmp|" "$FIXTURES/app.lofthaven.bridge.plist" >"$tmp/expected.plist"; }

case "$case_name" in
  cli)
    write_help "$tmp/help"
    for flag in -h --help --he; do
      run_to_end "$tmp/out" "$tmp/err" "$program" "$flag"
      [ "$STATUS" = 0 ] || fail "$flag exited $STATUS"
      expect_same "$tmp/help" "$tmp/out" "help of $flag"
      [ ! -s "$tmp/err" ] || fail "$flag wrote to stderr"
    done

    run_to_end "$tmp/out" "$tmp/err" "$program" --bogus
    [ "$STATUS" = 2 ] || fail "--bogus exited $STATUS"
    printf '%s\n' "$USAGE_LINE" 'bridge: error: unrecognised argument: --bogus' >"$tmp/expected.err"
    expect_same "$tmp/expected.err" "$tmp/err" "stderr of --bogus"
    [ ! -s "$tmp/out" ] || fail "--bogus wrote to stdout"

    # Without options the status screen is the very first output.
    run_until_screen "$tmp/out" "$tmp/err" "$program"
    [ "$STATUS" = 0 ] || fail "exit status $STATUS after SIGTERM"
    expect_starts_with "$screen" "$tmp/out" "start of stdout without options"
    [ "$(tail -c 8 "$tmp/out")" = "$(printf '\n  Bye!')" ] || fail "no farewell"
    [ ! -s "$tmp/err" ] || fail "stderr not empty without options"
    [ ! -e "$HOME/Library" ] || fail "installed without being asked"
    ;;

  install)
    # Twice, the second time with a prefix of the option: same file, same call.
    expected_plist
    { echo 'launchctl: loaded'; printf '%s\n' "✅  LaunchAgent installed: $plist" \
        '    Lofthaven Bridge will now start automatically at login.' ''; cat "$screen"; } >"$tmp/expected.out"
    for option in --setup-startup --setup; do
      run_until_screen "$tmp/out" "$tmp/err" env PATH="$tmp/bin:$PATH" "$program" "$option"
      [ "$STATUS" = 0 ] || fail "exit status $STATUS after $option"
      expect_same "$tmp/expected.plist" "$plist" "property list after $option"
      expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout of $option"
      [ ! -s "$tmp/err" ] || fail "stderr not empty after $option"
    done
    printf '%s\n' load "$plist" load "$plist" >"$tmp/expected.args"
    expect_same "$tmp/expected.args" "$tmp/launchctl.args" "launchctl arguments of two installations"
    ;;

  no_launchctl)
    expected_plist
    { printf '%s\n' "✅  LaunchAgent installed: $plist" \
        '    Lofthaven Bridge will now start automatically at login.' ''; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" env PATH="$tmp/empty" "$program" --setup-startup
    [ "$STATUS" = 0 ] || fail "exit status $STATUS"
    expect_same "$tmp/expected.plist" "$plist" "property list"
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout"
    [ ! -s "$tmp/err" ] || fail "stderr not empty"
    ;;

  read_only)
    # A LaunchAgents folder that not even root may write to: a read-only
    # mount in a mount namespace of this test's own.
    mkdir -p "$(dirname "$plist")"
    printf '%s\n' "❌  LaunchAgent not installed: cannot write $plist: Read-only file system" >"$tmp/expected.err"
    { printf '\n'; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" env PATH="$tmp/bin:$PATH" \
      unshare -m --propagation private -- sh -c 'mount -t tmpfs -o ro tmpfs "$1" && shift && exec "$@"' sh \
      "$(dirname "$plist")" "$program" --setup-startup
    [ "$STATUS" = 0 ] || fail "exit status $STATUS"
    expect_same "$tmp/expected.err" "$tmp/err" "stderr"
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout (no confirmation, then the bridge)"
    [ ! -e "$tmp/launchctl.args" ] || fail "launchctl was run for a property list that was not written"
    [ "$(tail -c 8 "$tmp/out")" = "$(printf '\n  Bye!')" ] || fail "no farewell"
    ;;

  terminal)
    # On a terminal every redraw clears the screen first ("clear" here is a
    # stand-in that leaves a mark), except the first one after an
    # installation: its lines must stay readable above the status screen.
    printf '#!/bin/sh\nprintf "<CLEAR>"\n' >"$tmp/bin/clear"
    chmod +x "$tmp/bin/clear"
    on_terminal() { exec env PATH="$tmp/bin:$PATH" BRIDGE="$program" script -qefc "exec \"\$BRIDGE\" $*" /dev/null; }

    { printf '<CLEAR>'; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" on_terminal
    expect_starts_with "$tmp/expected.out" "$tmp/out" "terminal without options"

    { echo 'launchctl: loaded'; printf '%s\n' "✅  LaunchAgent installed: $plist" \
        '    Lofthaven Bridge will now start automatically at login.' ''; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" on_terminal --setup-startup
    expect_starts_with "$tmp/expected.out" "$tmp/out" "terminal after --setup-startup"

    # A failed installation stays on the screen too (stderr shares the terminal).
    rm -rf "$HOME/Library"
    printf 'not a folder' >"$HOME/Library"
    { printf '%s\n' "❌  LaunchAgent not installed: cannot create the folder $(dirname "$plist"): Not a directory" ''
      cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" on_terminal --setup-startup
    expect_starts_with "$tmp/expected.out" "$tmp/out" "terminal after a failed installation"
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
