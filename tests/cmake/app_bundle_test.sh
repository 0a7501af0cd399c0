#!/bin/sh
# How the menu-bar program is finished and installed.
#
#   app_bundle_test.sh finish CMAKE FINISH_SCRIPT
#     cmake/FinishAppBundle.cmake on an app folder made here, with a codesign
#     stand-in that records each call and what the bundle held at that
#     moment: the console program is copied into Contents/MacOS, signed
#     first, and the bundle signed last, ad hoc, with the copy already inside.
#   app_bundle_test.sh install CMAKE BUILD_DIR FORM
#     `cmake --install` of the build into a folder of its own: with FORM
#     "program" the menu-bar program is bin/lofthaven-menubar; with "bundle"
#     no bare copy is installed, only an app bundle where the build has one.
set -eu

fail() { echo "FAIL: $*"; exit 1; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/lofthaven-app-bundle.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

case "$1" in
  finish)
    cmake="$2" script="$3"
    app="$tmp/bin/Lofthaven Bridge.app"
    mkdir -p "$app/Contents/MacOS"
    printf 'menu bar\n' >"$app/Contents/MacOS/Lofthaven Bridge"
    printf 'console v1\n' >"$tmp/bridge"
    chmod +x "$tmp/bridge"
    cat >"$tmp/codesign" <<SIGN
#!/bin/sh
printf '%s|' "\$@" >>"$tmp/calls"
if [ -f "$app/Contents/MacOS/bridge" ]; then printf 'inside\n' >>"$tmp/calls"; else printf 'missing\n' >>"$tmp/calls"; fi
SIGN
    chmod +x "$tmp/codesign"

    "$cmake" "-DBUNDLE=$app" "-DCONSOLE=$tmp/bridge" "-DCODESIGN=$tmp/codesign" -P "$script" || fail "the script failed"
    [ "$(cat "$app/Contents/MacOS/bridge")" = "console v1" ] || fail "the console program is not in Contents/MacOS"
    [ -x "$app/Contents/MacOS/bridge" ] || fail "the console program's copy cannot be run"
    expected="--force|--sign|-|$app/Contents/MacOS/bridge|inside
--force|--sign|-|$app|inside"
    [ "$(cat "$tmp/calls")" = "$expected" ] || fail "codesign calls:
$(cat "$tmp/calls")
expected:
$expected"
    echo "console program inside, signed first, bundle signed ad hoc last"

    # A newer console program replaces the copy; without codesign nothing is signed.
    rm "$tmp/calls"
    printf 'console v2\n' >"$tmp/bridge"
    "$cmake" "-DBUNDLE=$app" "-DCONSOLE=$tmp/bridge" "-DCODESIGN=CODESIGN-NOTFOUND" -P "$script" || fail "the script failed"
    [ "$(cat "$app/Contents/MacOS/bridge")" = "console v2" ] || fail "the copy was not replaced"
    [ ! -e "$tmp/calls" ] || fail "codesign ran although none was found"

    # Not a bundle: refused, nothing made.
    if "$cmake" "-DBUNDLE=$tmp/nothing.app" "-DCONSOLE=$tmp/bridge" -P "$script" >/dev/null 2>&1; then
      fail "a folder that is no app bundle was accepted"
    fi
    [ ! -e "$tmp/nothing.app" ] || fail "a bundle was made up"
    echo "a newer copy replaces the old; no codesign, no signing; no bundle, refused"
    ;;

  install)
    cmake="$2" build="$3" form="$4"
    "$cmake" --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "installation failed"; }
    [ -x "$tmp/prefix/bin/lofthaven-bridge" ] || fail "no bin/lofthaven-bridge"
    case "$form" in
      program)
        [ -x "$tmp/prefix/bin/lofthaven-menubar" ] || fail "no bin/lofthaven-menubar"
        ;;
      bundle)
        [ ! -e "$tmp/prefix/bin/lofthaven-menubar" ] || fail "a bare bin/lofthaven-menubar was installed beside the app"
        app="$tmp/prefix/Lofthaven Bridge.app"
        if [ -d "$app" ]; then
          [ -x "$app/Contents/MacOS/Lofthaven Bridge" ] && [ -x "$app/Contents/MacOS/bridge" ] ||
            fail "the installed app lacks one of its programs"
        fi
        ;;
      *) fail "unknown form $form" ;;
    esac
    echo "installed as a $form"
    ;;

  *) fail "unknown case $1" ;;
esac
echo PASS
