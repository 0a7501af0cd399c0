#!/usr/bin/env bash
# The Debian package from the outside.
#   contents  fields, files and modes, stripped binaries without build-tree
#             paths, dependencies that cover every library the programs load
#   lintian   no errors
#   install   apt-get install ./…deb into a throw-away root, run the
#             programs from there, remove the package again
# Usage: deb_test.sh CASE DEB VERSION SOURCE_DIR [TRAY_PROBE FAKE_SIM CONNECT_URL]
#   (the last three for "install": the menu-bar test's probe, run against the
#   installed lofthaven-menubar)
#
# The throw-away root is this machine's own system under an overlay whose
# writes land in memory, inside private mount and network namespaces (root
# only). It costs seconds and needs no mirror, unlike a fresh debootstrap
# chroot, which takes minutes and the network on every run; what a bare
# system would lack is covered by the dependency check of "contents".
set -euo pipefail
case_name="$1" deb="$2" version="$3" source_dir="$4"
# shellcheck source=tests/startup/process_lib.sh
source "$(dirname "$0")/../startup/process_lib.sh"

[ -f "$deb" ] || fail "no $deb: run scripts/package.sh first"
if [ "$case_name" = install-inside ]; then
  tmp="$5" # the outer run's, which removes it once these mounts are gone
  connect_url="$6"
else
  tmp="$(mktemp -d /tmp/lofthaven-deb-XXXXXX)"
  trap 'rm -rf "$tmp"' EXIT
fi

# Every file the package holds, with its mode; folders are checked apart.
write_expected_files() {
  printf '%s\n' \
    '-rwxr-xr-x ./usr/bin/lofthaven-bridge' \
    '-rwxr-xr-x ./usr/bin/lofthaven-menubar' \
    '-rw-r--r-- ./usr/share/applications/lofthaven-menubar.desktop' \
    '-rw-r--r-- ./usr/share/doc/lofthaven-bridge/README.md' \
    '-rw-r--r-- ./usr/share/doc/lofthaven-bridge/changelog.gz' \
    '-rw-r--r-- ./usr/share/doc/lofthaven-bridge/copyright' \
    '-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/lofthaven-menubar.svg' \
    '-rw-r--r-- ./usr/share/lofthaven/icons/lofthaven-flag.svg' >"$1"
}

# The help of the installed program, which calls itself by its installed name.
write_installed_help() {
  write_help "$1"
  sed -i 's/^Usage: bridge /Usage: lofthaven-bridge /' "$1"
}

case "$case_name" in
  contents)
    field() { dpkg-deb --field "$deb" "$1"; }
    [ "$(field Package)" = lofthaven-bridge ] || fail "package name $(field Package)"
    [ "$(field Version)" = "$version" ] || fail "version $(field Version), not $version"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture $(field Architecture)"
    [ "$(field Recommends)" = bluez ] || fail "recommends '$(field Recommends)', not bluez"

    dpkg-deb --contents "$deb" >"$tmp/listing"
    awk '$2 != "root/root" { print; bad = 1 } END { exit bad }' "$tmp/listing" || fail "entries not owned by root"
    awk '/^d/ && $1 != "drwxr-xr-x" { print; bad = 1 } END { exit bad }' "$tmp/listing" || fail "folders not 0755"
    awk '!/^d/ { print $1, $6 }' "$tmp/listing" | LC_ALL=C sort -k2 >"$tmp/files"
    write_expected_files "$tmp/expected"
    expect_same "$tmp/expected" "$tmp/files" "files and modes"

    dpkg-deb --extract "$deb" "$tmp/root"
    tr ',' '\n' <<<"$(field Depends)" | sed 's/^ *//; s/ .*//' | sort -u >"$tmp/depends"
    for program in "$tmp"/root/usr/bin/*; do
      name="$(basename "$program")"
      file --brief "$program" | grep ', stripped$' >/dev/null || fail "$name is not stripped"
      if grep -q --binary-files=text --fixed-strings "$source_dir" "$program"; then
        fail "$name names the build tree ($source_dir)"
      fi
      # Each library it loads comes from a package it depends on.
      for soname in $(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }'); do
        # awk reads to the end: a closed pipe would fail ldconfig under pipefail.
        library="$(ldconfig -p | awk -v so="$soname" '!found && $1 == so && /x86-64/ { print $NF; found = 1 }')"
        [ -n "$library" ] || fail "$name needs $soname, which is not on this system"
        owner="$(dpkg -S "$library" 2>/dev/null || dpkg -S "$(readlink -f "$library")" 2>/dev/null ||
          dpkg -S "/usr$library")" || fail "no package holds $library"
        owner="${owner%%:*}"
        grep -qxF "$owner" "$tmp/depends" || fail "$name loads $soname from $owner, which Depends does not name"
      done
    done

    # The menu entry starts an installed program and shows an installed icon.
    entry="$tmp/root/usr/share/applications/lofthaven-menubar.desktop"
    exec_name="$(sed -n 's/^Exec=//p' "$entry")"
    icon_name="$(sed -n 's/^Icon=//p' "$entry")"
    [ -x "$tmp/root/usr/bin/$exec_name" ] || fail "menu entry starts '$exec_name', which is not installed"
    [ -f "$tmp/root/usr/share/icons/hicolor/scalable/apps/$icon_name.svg" ] ||
      fail "menu entry shows icon '$icon_name', which is not installed"
    ;;

  lintian)
    # Warnings are shown, errors fail.
    STATUS=0
    lintian --fail-on error "$deb" >"$tmp/lintian" 2>&1 || STATUS=$?
    grep -v 'running with root privileges' "$tmp/lintian" || true
    [ "$STATUS" = 0 ] || fail "lintian found errors"
    ;;

  install)
    probe_dir="$tmp/probe" # copied in, as the source and build trees are hidden there
    mkdir "$probe_dir"
    cp "$5" "$(dirname "$5")/session-bus.conf" "$6" "$probe_dir/"
    unshare --mount --net -- bash "$0" install-inside "$deb" "$version" "$source_dir" "$tmp" "$7"
    exit
    ;;

  install-inside)
    # Private mounts only: nothing here reaches the real system, and all of
    # them end with this process.
    mount --make-rprivate /
    mkdir "$tmp/mem"
    mount -t tmpfs lofthaven-root "$tmp/mem"
    mkdir "$tmp/mem/upper" "$tmp/mem/work" "$tmp/mem/root"
    root="$tmp/mem/root"
    mount -t overlay lofthaven-root -o "lowerdir=/,upperdir=$tmp/mem/upper,workdir=$tmp/mem/work" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmp "$root/tmp"
    mount -t tmpfs run "$root/run"
    # The source and build trees do not exist there: the programs must not need them.
    # A tree under /tmp is already hidden by the fresh /tmp above.
    if [ -d "$root$source_dir" ]; then
      mount -t tmpfs empty "$root$source_dir"
    fi
    cp "$deb" "$root/tmp/"
    cp -r "$tmp/probe" "$root/tmp/"
    ip link set lo up
    in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

    in_root apt-get install --yes --no-install-recommends -o DPkg::Lock::Timeout=600 \
      "./tmp/$(basename "$deb")" </dev/null >"$tmp/apt.log" 2>&1 ||
      { cat "$tmp/apt.log" >&2; fail "apt-get install failed"; }
    # shellcheck disable=SC2016 # dpkg-query's own fields
    status="$(in_root dpkg-query --show --showformat='${Status} ${Version}' lofthaven-bridge)"
    [ "$status" = "install ok installed $version" ] || fail "after installation: $status"
    in_root dpkg-query --listfiles lofthaven-bridge >"$tmp/installed"

    RUNNER=(chroot "$root" env -i PATH=/usr/bin:/bin LANG=C.UTF-8)
    run_to_end "$tmp/out" "$tmp/err" lofthaven-bridge --version
    if [ "$STATUS" != 0 ] || [ "$(cat "$tmp/out")" != "Lofthaven Bridge $version" ] || [ -s "$tmp/err" ]; then
      fail "lofthaven-bridge --version: status $STATUS, '$(cat "$tmp/out" "$tmp/err")'"
    fi
    write_installed_help "$tmp/help"
    run_to_end "$tmp/out" "$tmp/err" lofthaven-bridge --help
    [ "$STATUS" = 0 ] || fail "lofthaven-bridge --help exited $STATUS"
    expect_same "$tmp/help" "$tmp/out" "help of the installed program"
    [ ! -s "$tmp/err" ] || fail "lofthaven-bridge --help wrote to stderr"

    # The menu-bar program as installed, on a virtual display and a private
    # bus, with its icon found beside the installed program.
    in_root xvfb-run -a -s "-nolisten tcp" \
      dbus-run-session --config-file=/tmp/probe/session-bus.conf -- \
      python3 /tmp/probe/tray_probe.py /usr/bin/lofthaven-menubar /tmp/probe/fake_sim "$connect_url" \
      --status-url http://127.0.0.1:8421/status >"$tmp/probe.log" 2>&1 ||
      { cat "$tmp/probe.log" >&2; fail "installed lofthaven-menubar failed the tray probe"; }

    in_root apt-get purge --yes -o DPkg::Lock::Timeout=600 lofthaven-bridge </dev/null >"$tmp/apt.log" 2>&1 ||
      { cat "$tmp/apt.log" >&2; fail "apt-get purge failed"; }
    # shellcheck disable=SC2016 # dpkg-query's own fields
    status="$(in_root dpkg-query --show --showformat='${Status}' lofthaven-bridge 2>/dev/null || true)"
    case "$status" in "" | "unknown ok not-installed" | "purge ok not-installed") ;; *) fail "after removal: $status" ;; esac
    # Only folders that were there before (/ below the overlay), such as
    # /usr/bin, may stay.
    while read -r path; do
      if [ -d "$root$path" ] && [ -d "$path" ]; then
        continue
      fi
      [ ! -e "$root$path" ] || fail "$path is left after removal"
    done <"$tmp/installed"
    ;;

  *) fail "unknown case $case_name" ;;
esac
echo "PASS: $case_name"
