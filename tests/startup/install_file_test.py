#!/usr/bin/python3
"""An auto-start entry reaches the disk before it takes the old one's place.

The real start-at-login code (login_item_xdg_writer) runs under strace. The
entry must be written to a new file that nothing planted can stand in for
(O_CREAT|O_EXCL|O_NOFOLLOW, mode 0644), flushed with fsync before the rename
over the entry, and the folder flushed after it: a crash at any moment then
leaves the old entry or the new one, never an empty one.

Usage: install_file_test.py LOGIN_ITEM_XDG_WRITER
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SYSCALL = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")


def main():
    writer = sys.argv[1]
    if shutil.which("strace") is None:
        sys.exit("FAIL: strace is missing (scripts/setup.sh installs it)")
    tmp = tempfile.mkdtemp(prefix="lofthaven-durable-")
    try:
        folder = os.path.join(tmp, "config", "autostart")
        entry = os.path.join(folder, "lofthaven-menubar.desktop")
        os.makedirs(folder)
        with open(entry, "w") as f:
            f.write("old entry\n")
        log = os.path.join(tmp, "strace.log")
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(tmp, "config"))
        # LeakSanitizer cannot run under ptrace; the sanitized build's other checks still do.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        subprocess.run(["strace", "-f", "-qq", "-o", log, "-e",
                        "trace=open,openat,write,fsync,fdatasync,close,rename,renameat,renameat2",
                        writer, "/opt/Golf Club/lofthaven-menubar"], env=env, check=True, timeout=60)
        calls = []
        with open(log) as f:
            for line in f:
                m = SYSCALL.match(line)
                if m:
                    calls.append((m.group(1), m.group(2), int(m.group(3))))

        steps = []  # what happened to the new file and the folder, in order
        partial_fd = folder_fd = None
        partial = None
        for name, args, result in calls:
            if name in ("open", "openat") and f'"{folder}/' in args and result >= 0:
                partial = re.search(r'"([^"]*)"', args).group(1)
                flags = set(re.findall(r"O_[A-Z]+", args))
                missing = {"O_CREAT", "O_EXCL", "O_NOFOLLOW"} - flags
                if missing:
                    sys.exit(f"FAIL: the new file is opened without {sorted(missing)}: {args}")
                if not args.rstrip().endswith("0644"):
                    sys.exit(f"FAIL: the new file is not created 0644: {args}")
                partial_fd = result
                steps.append("open new")
            elif name in ("open", "openat") and f'"{folder}"' in args and "O_DIRECTORY" in args and result >= 0:
                folder_fd = result
                steps.append("open folder")
            elif name == "write" and partial_fd is not None and args.startswith(f"{partial_fd},") and result > 0:
                if steps[-1] != "write new":
                    steps.append("write new")
            elif name in ("fsync", "fdatasync") and result == 0:
                if args == str(partial_fd):
                    steps.append("flush new")
                elif args == str(folder_fd):
                    steps.append("flush folder")
            elif name == "close" and args == str(partial_fd):
                partial_fd = None
            elif name.startswith("rename") and partial is not None and f'"{partial}"' in args and result == 0:
                if f'"{entry}"' not in args:
                    sys.exit(f"FAIL: renamed to something else than the entry: {args}")
                steps.append("rename")
        expected = ["open new", "write new", "flush new", "rename", "open folder", "flush folder"]
        if steps != expected:
            sys.exit(f"FAIL: steps {steps}, not {expected}")
        if os.path.basename(partial) in (".lofthaven-menubar.desktop.partial", "lofthaven-menubar.desktop.partial"):
            sys.exit(f"FAIL: the new file's name can be foreseen: {partial}")
        if sorted(os.listdir(folder)) != ["lofthaven-menubar.desktop"]:
            sys.exit(f"FAIL: left beside the entry: {os.listdir(folder)}")
        print("PASS: " + ", ".join(steps))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
