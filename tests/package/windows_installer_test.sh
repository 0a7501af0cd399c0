#!/usr/bin/env bash
# The Windows installer under Wine, in a Wine prefix of its own: silent
# installation with and without the auto-start entry, the installed
# bridge.exe, and silent removal that leaves nothing of ours behind. Runs in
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
  for file in "$install_dir/bridge.exe" "$install_dir/uninstall.exe" \
    "$menu/Lofthaven Bridge.lnk" "$menu/Uninstall Lofthaven Bridge.lnk"; do
    [ -f "$file" ] || fail "$file missing after installation"
  done
  # A shortcut names its target in ANSI or UTF-16 text.
  link_names() { { strings -a "$1"; strings -a -e l "$1"; } | grep -iF "$install_win\\$2" >/dev/null; }
  link_names "$menu/Lofthaven Bridge.lnk" bridge.exe || fail "bridge shortcut does not start bridge.exe"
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
x86_64-w64-mingw32-objdump --syms "$install_dir/bridge.exe" | grep -x "no symbols" >/dev/null || fail "bridge.exe is not stripped"
if grep -q --binary-files=text --fixed-strings "$source_dir" "$install_dir/bridge.exe"; then
  fail "bridge.exe names the build tree ($source_dir)"
fi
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

uninstall
expect_removed

# With the auto-start entry: the value bridge.exe --setup-startup writes,
# gone again with the program.
install /AUTOSTART
expect_installed
[ "$(reg_value "$RUN_KEY" LofthavenBridge)" = "$install_win\\bridge.exe" ] ||
  fail "Run value '$(reg_value "$RUN_KEY" LofthavenBridge)', not $install_win\\bridge.exe"
uninstall
expect_removed
[ -z "$(reg_value "$RUN_KEY" LofthavenBridge)" ] || fail "Run value left after removal"

# A Run value naming another copy of the bridge is not ours to remove.
install
other='C:\Tools\Lofthaven\bridge.exe'
wine reg add "$RUN_KEY" /v LofthavenBridge /t REG_SZ /d "$other" /f >/dev/null
uninstall
expect_removed
[ "$(reg_value "$RUN_KEY" LofthavenBridge)" = "$other" ] || fail "removal took another copy's Run value"
echo "PASS: windows installer"
