#!/usr/bin/python3
"""The autostart entry judged by the desktop's own readers.

For each program path, the real start-at-login code writes the entry (through
login_item_xdg_writer); desktop-file-validate must find nothing wrong with it,
and GLib must load it and launch it, so that the program at that very path
records that it ran. A path no entry can hold must be refused with its reason
and leave no entry.

Usage: desktop_entry_judge.py LOGIN_ITEM_XDG_WRITER
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio  # noqa: E402

# Folder names the program is put in: None when the entry must start it,
# else the words the refusal must hold.
CASES = [
    (b"Golf Club", None),
    (b"Golf Club 100%", None),
    (b"100%h %u %%", None),
    (b"$HOME", None),
    (b'say "fore"', None),
    (b"back\\slash", None),
    (b"`tick`", None),
    (b"a=b", None),
    (b"semi;colon 'quote'", None),
    ("Brücke ⛳".encode(), None),
    (b"tab\there", None),
    (b"tab\t100%", None),
    (b"two\nlines", b"line break"),
    (b"carriage\rreturn", b"line break"),
    (b"bell\x07", b"control character"),
    (b"escape\x1b[1m", b"control character"),
    (b"delete\x7f", b"control character"),
    (b"latin1 Br\xfccke", b"not UTF-8"),
    (b"overlong \xc0\xaf", b"not UTF-8"),
    (b"100%=b", b'"%" and "="'),
]


def judge(writer, tmp, index, folder, refusal):
    case = os.path.join(tmp, str(index)).encode()
    config = os.path.join(case, b"config")
    entry = os.path.join(config, b"autostart", b"lofthaven-menubar.desktop")
    ran = os.path.join(case, b"ran")
    program_dir = os.path.join(case, folder)
    os.makedirs(program_dir)
    program = os.path.join(program_dir, b"lofthaven-menubar")
    with open(program, "wb") as f:
        f.write(b'#!/bin/sh\nprintf %s "$0" >"' + ran + b'"\n')
    os.chmod(program, 0o755)

    env = dict(os.environb)
    env[b"XDG_CONFIG_HOME"] = config
    result = subprocess.run([writer, program], env=env, capture_output=True, timeout=30)
    if refusal is not None:
        if result.returncode != 1 or refusal not in result.stderr:
            return f"not refused with {refusal!r}: status {result.returncode}, {result.stderr!r}"
        if os.path.exists(entry):
            return "refused, yet an entry was written"
        return None
    if result.returncode != 0:
        return f"refused: {result.stderr!r}"

    validate = subprocess.run(["desktop-file-validate", entry], capture_output=True, timeout=30)
    if validate.returncode != 0 or validate.stdout.strip() or validate.stderr.strip():
        return f"desktop-file-validate: {validate.stdout + validate.stderr!r}"
    try:
        info = Gio.DesktopAppInfo.new_from_filename(os.fsdecode(entry))
    except TypeError:  # the constructor's NULL
        info = None
    if info is None:
        return "GLib does not load the entry"
    if not info.launch([], None):
        return "GLib did not launch the entry"
    deadline = time.monotonic() + 10
    while not os.path.exists(ran) and time.monotonic() < deadline:
        time.sleep(0.05)
    if not os.path.exists(ran):
        return f"GLib launched {info.get_commandline()!r}, but the program never ran"
    time.sleep(0.05)  # the one printf may still be writing
    with open(ran, "rb") as f:
        started = f.read()
    if started != program:
        return f"GLib started {started!r}, not {program!r}"
    return None


def main():
    writer = sys.argv[1]
    if shutil.which("desktop-file-validate") is None:
        sys.exit("FAIL: desktop-file-validate is missing (scripts/setup.sh installs desktop-file-utils)")
    tmp = tempfile.mkdtemp(prefix="lofthaven-desktop-entry-")
    failures = []
    try:
        for index, (folder, refusal) in enumerate(CASES):
            why = judge(writer, tmp, index, folder, refusal)
            if why is not None:
                failures.append(f"{folder!r}: {why}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print(f"PASS: {len(CASES)} program paths")


if __name__ == "__main__":
    main()
