#!/usr/bin/env bash
# The real console program from the outside: its command line, and the
# systemd user service route of --setup-startup with the program in a folder
# whose name systemd must be told to take literally, HOME and
# XDG_CONFIG_HOME in folders of the test's own, and a systemctl stand-in.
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
unset XDG_CONFIG_HOME
unit="$HOME/.config/systemd/user/app.lofthaven.bridge.service"
enable='systemctl --user enable app.lofthaven.bridge.service'

# The program in a folder with a space and a "%h" (the home folder, to systemd).
program_dir="$tmp/Golf Club 100%h"
mkdir -p "$program_dir"
cp "$bridge" "$program_dir/bridge"
program="$program_dir/bridge"

# A systemctl that records its arguments, one call a line, says something,
# and exits with $SYSTEMCTL_STATUS (0 unless set).
mkdir -p "$tmp/bin" "$tmp/empty"
cat >"$tmp/bin/systemctl" <<SH
#!/bin/sh
printf '%s\n' "\$*" >>"$tmp/systemctl.args"
echo "systemctl: \$2"
exit "\${SYSTEMCTL_STATUS:-0}"
SH
chmod +x "$tmp/bin/systemctl"

expected_unit() { sed "s|@DIR@|$tmp|" "$FIXTURES/app.lofthaven.bridge.service" >"$tmp/expected.unit"; }
confirmation() {
  printf '%s\n' 'systemctl: daemon-reload' 'systemctl: enable' "✅  Login service installed: $1" \
    '    Lofthaven Bridge will now start automatically at login.' ''
}
# systemd's own reading of the unit, where this machine has systemd: the
# program it would start must be the one installed.
check_with_systemd() {
  if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify --man=no "$1" >"$tmp/verify" 2>&1 || { cat "$tmp/verify" >&2; fail "systemd rejects $1"; }
  fi
}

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
    [ ! -e "$HOME/.config" ] || fail "installed without being asked"
    ;;

  install)
    # Twice, the second time with a prefix of the option: same file, same calls.
    expected_unit
    { confirmation "$unit"; cat "$screen"; } >"$tmp/expected.out"
    for option in --setup-startup --setup; do
      run_until_screen "$tmp/out" "$tmp/err" env PATH="$tmp/bin:$PATH" "$program" "$option"
      [ "$STATUS" = 0 ] || fail "exit status $STATUS after $option"
      expect_same "$tmp/expected.unit" "$unit" "unit after $option"
      expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout of $option"
      [ ! -s "$tmp/err" ] || fail "stderr not empty after $option"
    done
    printf '%s\n' '--user daemon-reload' "--user enable app.lofthaven.bridge.service" \
      '--user daemon-reload' "--user enable app.lofthaven.bridge.service" >"$tmp/expected.args"
    expect_same "$tmp/expected.args" "$tmp/systemctl.args" "systemctl arguments of two installations"
    check_with_systemd "$unit"
    ;;

  xdg)
    # XDG_CONFIG_HOME, when set to an absolute path, holds the unit instead of ~/.config.
    export XDG_CONFIG_HOME="$tmp/xdg config"
    xdg_unit="$XDG_CONFIG_HOME/systemd/user/app.lofthaven.bridge.service"
    expected_unit
    { confirmation "$xdg_unit"; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" env PATH="$tmp/bin:$PATH" "$program" --setup-startup
    [ "$STATUS" = 0 ] || fail "exit status $STATUS"
    expect_same "$tmp/expected.unit" "$xdg_unit" "unit"
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout"
    [ ! -e "$HOME/.config" ] || fail "written under ~/.config despite XDG_CONFIG_HOME"
    ;;

  no_systemctl)
    # The unit is written, nothing is confirmed, one line says what to do,
    # and the bridge runs.
    expected_unit
    printf '%s\n' "❌  Login service not enabled: systemctl could not be run (this system may not use systemd); $unit is written, so where systemd runs, enable it with: $enable" >"$tmp/expected.err"
    { printf '\n'; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" env PATH="$tmp/empty" "$program" --setup-startup
    [ "$STATUS" = 0 ] || fail "exit status $STATUS"
    expect_same "$tmp/expected.unit" "$unit" "unit"
    expect_same "$tmp/expected.err" "$tmp/err" "stderr"
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout (no confirmation, then the bridge)"
    ;;

  systemctl_fails)
    # As without a user session manager: daemon-reload fails, enable is not tried.
    expected_unit
    printf '%s\n' "❌  Login service not enabled: systemctl --user daemon-reload failed (exit status 1); run \"$enable\" in a desktop session that has a systemd user manager" >"$tmp/expected.err"
    { printf '%s\n' 'systemctl: daemon-reload' ''; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" env PATH="$tmp/bin:$PATH" SYSTEMCTL_STATUS=1 "$program" --setup-startup
    [ "$STATUS" = 0 ] || fail "exit status $STATUS"
    expect_same "$tmp/expected.unit" "$unit" "unit"
    expect_same "$tmp/expected.err" "$tmp/err" "stderr"
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout (no confirmation, then the bridge)"
    printf '%s\n' '--user daemon-reload' >"$tmp/expected.args"
    expect_same "$tmp/expected.args" "$tmp/systemctl.args" "systemctl arguments"
    [ "$(tail -c 8 "$tmp/out")" = "$(printf '\n  Bye!')" ] || fail "no farewell"
    ;;

  not_utf8)
    # A folder name that is not UTF-8 (Latin-1 "ü"): systemd ignores an
    # ExecStart= line that is not UTF-8 text, so the installer must refuse it
    # and say why rather than confirm a service that never starts.
    latin1_dir="$tmp/Br$(printf '\374')cke"
    mkdir -p "$latin1_dir"
    cp "$bridge" "$latin1_dir/bridge"
    printf '%s\n' "❌  Login service not installed: systemd cannot start a program whose path is not UTF-8 text (move the bridge to a folder whose name is, and install again)" >"$tmp/expected.err"
    { printf '\n'; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" env PATH="$tmp/bin:$PATH" "$latin1_dir/bridge" --setup-startup
    [ "$STATUS" = 0 ] || fail "exit status $STATUS"
    if [ -e "$unit" ]; then
      check_with_systemd "$unit"
      fail "a unit was written for a path systemd cannot start"
    fi
    expect_same "$tmp/expected.err" "$tmp/err" "stderr"
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout (no confirmation, then the bridge)"
    [ ! -e "$tmp/systemctl.args" ] || fail "systemctl was run for a unit that was not written"
    ;;

  read_only)
    # A unit folder that not even root may write to: a read-only mount in a
    # mount namespace of this test's own.
    mkdir -p "$(dirname "$unit")"
    printf '%s\n' "❌  Login service not installed: cannot write $unit: Read-only file system" >"$tmp/expected.err"
    { printf '\n'; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" env PATH="$tmp/bin:$PATH" \
      unshare -m --propagation private -- sh -c 'mount -t tmpfs -o ro tmpfs "$1" && shift && exec "$@"' sh \
      "$(dirname "$unit")" "$program" --setup-startup
    [ "$STATUS" = 0 ] || fail "exit status $STATUS"
    expect_same "$tmp/expected.err" "$tmp/err" "stderr"
    expect_starts_with "$tmp/expected.out" "$tmp/out" "stdout (no confirmation, then the bridge)"
    [ ! -e "$tmp/systemctl.args" ] || fail "systemctl was run for a unit that was not written"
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

    { confirmation "$unit"; cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" on_terminal --setup-startup
    expect_starts_with "$tmp/expected.out" "$tmp/out" "terminal after --setup-startup"

    # A failed installation stays on the screen too (stderr shares the terminal).
    rm -rf "$HOME/.config"
    printf 'not a folder' >"$HOME/.config"
    { printf '%s\n' "❌  Login service not installed: cannot create the folder $(dirname "$unit"): Not a directory" ''
      cat "$screen"; } >"$tmp/expected.out"
    run_until_screen "$tmp/out" "$tmp/err" on_terminal --setup-startup
    expect_starts_with "$tmp/expected.out" "$tmp/out" "terminal after a failed installation"
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
