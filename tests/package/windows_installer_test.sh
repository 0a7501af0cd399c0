#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own: silent
# installation with and without the auto-start entry, the installed
# programs (the Start-menu entry starting the notification-area program),
# and silent removal that leaves nothing of ours behind. Runs in
# a network namespace of its own: the installed bridge serves its real port.
# Usage: windows_installer_test.sh SETUP_EXE VERSION SOURCE_DIR
set -euo pipefail
setup="$1" version="$2" source_dir="$3"
# shellcheck source=tests/startup/process_lib.sh
source "$(dirname "$0")/../startup/process_lib.sh"
# shellcheck disable=SC2034 # used by process_lib.sh
RUNNER=(wine)

[ -f "$setup" ] || fail "no $setup: run scripts/package.sh first"
tmp="$(mktemp -d /tmp/lofthaven-installer-XXXXXX)"
# Mono and Gecko are never needed; no menu entries for the host's desktop.
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
export HOME="$tmp/home"
mkdir -p "$HOME"
trap 'wineserver -k 2>/dev/null || true; rm -rf "$tmp"' EXIT

RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
UNINSTALL_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\LofthavenBridge'

wineboot -i >/dev/null 2>&1
wineserver -w
folder_of() { winepath -u "$(wine cmd /c "echo %$1%" | tr -d '\r')"; }
install_dir="$(folder_of LOCALAPPDATA)/Programs/LofthavenBridge"
menu="$(folder_of APPDATA)/Microsoft/Windows/Start Menu/Programs/Lofthaven Bridge"
install_win="$(winepath -w "$install_dir" | tr -d '\r')"

# reg_value KEY NAME: the value's data, or nothing when it is absent.
reg_value() {
  wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^    $2    REG_[A-Z_]*    //p" || true
}

# Both wait for every process of the prefix: the uninstaller runs on from a copy of itself.
install() {
  wine "$setup" /S "$@" || fail "setup $* exited $?"
  wineserver -w
}
uninstall() {
  wine "$install_dir/uninstall.exe" /S || fail "uninstall exited $?"
  wineserver -w
}

expect_installed() {
  for file in "$install_dir/bridge.exe" "$install_dir/lofthaven_menubar.exe" "$install_dir/uninstall.exe" \
    "$menu/Lofthaven Bridge.lnk" "$menu/Lofthaven Bridge (console).lnk" "$menu/Uninstall Lofthaven Bridge.lnk"; do
    [ -f "$file" ] || fail "$file missing after installation"
  done
  # A shortcut names its target in ANSI or UTF-16 text.
  link_names() { { strings -a "$1"; strings -a -e l "$1"; } | grep -iF "$install_win\\$2" >/dev/null; }
  link_names "$menu/Lofthaven Bridge.lnk" lofthaven_menubar.exe || fail "main shortcut does not start lofthaven_menubar.exe"
  link_names "$menu/Lofthaven Bridge (console).lnk" bridge.exe || fail "console shortcut does not start bridge.exe"
  link_names "$menu/Uninstall Lofthaven Bridge.lnk" uninstall.exe || fail "uninstall shortcut does not start uninstall.exe"
  [ "$(reg_value "$UNINSTALL_KEY" DisplayVersion)" = "$version" ] || fail "Uninstall key lacks version $version"
  [ "$(reg_value "$UNINSTALL_KEY" UninstallString)" = "\"$install_win\\uninstall.exe\"" ] ||
    fail "Uninstall key does not start $install_win\\uninstall.exe"
}

expect_removed() {
  [ ! -e "$install_dir" ] || fail "$install_dir left after removal: $(ls -A "$install_dir")"
  [ ! -e "$menu" ] || fail "Start-menu folder left after removal"
  ! wine reg query "$UNINSTALL_KEY" >/dev/null 2>&1 || fail "Uninstall key left after removal"
}

# Plain: no auto-start, and the installed program runs.
install
expect_installed
for program in bridge.exe lofthaven_menubar.exe; do
  x86_64-w64-mingw32-objdump --syms "$install_dir/$program" | grep -x "no symbols" >/dev/null ||
    fail "$program is not stripped"
  if grep -q --binary-files=text --fixed-strings "$source_dir" "$install_dir/$program"; then
    fail "$program names the build tree ($source_dir)"
  fi
done
# A GUI program: Windows gives it no console window.
x86_64-w64-mingw32-objdump -p "$install_dir/lofthaven_menubar.exe" >"$tmp/headers"
grep -q "^Subsystem.*(Windows GUI)" "$tmp/headers" ||
  fail "lofthaven_menubar.exe is not a GUI program"
[ -z "$(reg_value "$RUN_KEY" LofthavenBridge)" ] || fail "Run value written without /AUTOSTART"
write_help "$tmp/help"
run_to_end "$tmp/out" "$tmp/err" "$install_dir/bridge.exe" --help
[ "$STATUS" = 0 ] || fail "installed bridge.exe --help exited $STATUS"
expect_same "$tmp/help" "$tmp/out" "help of the installed bridge.exe"
run_to_end "$tmp/out" "$tmp/err" "$install_dir/bridge.exe" --version
[ "$(cat "$tmp/out")" = "Lofthaven Bridge $version" ] || fail "installed bridge.exe --version: $(cat "$tmp/out")"

# While the bridge runs, its bridge.exe cannot go: removal and installation
# stop (status 2) before they change anything. "_?=" keeps the uninstaller
# in place, so its status is the one wine returns.
wine "$install_dir/bridge.exe" >/dev/null 2>&1 &
tries=0
until (exec 3<>/dev/tcp/127.0.0.1/8421) 2>/dev/null; do # its status endpoint
  tries=$((tries + 1))
  ((tries < 600)) || fail "the installed bridge.exe did not start within 60 s"
  sleep 0.1
done
STATUS=0
wine "$install_dir/uninstall.exe" /S "_?=$install_win" || STATUS=$?
[ "$STATUS" = 2 ] || fail "removal while running exited $STATUS"
expect_installed
STATUS=0
wine "$setup" /S || STATUS=$?
[ "$STATUS" = 2 ] || fail "installation while running exited $STATUS"
expect_installed
wineserver -k
wait

# The Start-menu entry starts the notification-area program, which blocks
# removal and installation just the same.
wine start /unix "$menu/Lofthaven Bridge.lnk" >/dev/null 2>&1 &
tries=0
until pgrep -f 'lofthaven_menubar\.exe' >/dev/null && (exec 3<>/dev/tcp/127.0.0.1/8421) 2>/dev/null; do
  tries=$((tries + 1))
  ((tries < 600)) || fail "the Start-menu entry did not start lofthaven_menubar.exe within 60 s"
  sleep 0.1
done
STATUS=0
wine "$install_dir/uninstall.exe" /S "_?=$install_win" || STATUS=$?
[ "$STATUS" = 2 ] || fail "removal while the menu-bar program runs exited $STATUS"
expect_installed
STATUS=0
wine "$setup" /S || STATUS=$?
[ "$STATUS" = 2 ] || fail "installation while the menu-bar program runs exited $STATUS"
expect_installed
wineserver -k

uninstall
expect_removed

# With the auto-start entry: the value the menu's "Start when I sign in"
# writes, naming the notification-area program quoted, gone again with it.
install /AUTOSTART
expect_installed
[ "$(reg_value "$RUN_KEY" LofthavenBridge)" = "\"$install_win\\lofthaven_menubar.exe\"" ] ||
  fail "Run value '$(reg_value "$RUN_KEY" LofthavenBridge)', not \"$install_win\\lofthaven_menubar.exe\""
uninstall
expect_removed
[ -z "$(reg_value "$RUN_KEY" LofthavenBridge)" ] || fail "Run value left after removal"

# Either program of this copy, as bridge.exe --setup-startup writes it too.
install
wine reg add "$RUN_KEY" /v LofthavenBridge /t REG_SZ /d "$install_win\\bridge.exe" /f >/dev/null
uninstall
expect_removed
[ -z "$(reg_value "$RUN_KEY" LofthavenBridge)" ] || fail "bridge.exe's Run value left after removal"

# A Run value naming another copy of the bridge is not ours to remove.
install
other='C:\Tools\Lofthaven\bridge.exe'
wine reg add "$RUN_KEY" /v LofthavenBridge /t REG_SZ /d "$other" /f >/dev/null
uninstall
expect_removed
[ "$(reg_value "$RUN_KEY" LofthavenBridge)" = "$other" ] || fail "removal took another copy's Run value"
echo "PASS: windows installer"
