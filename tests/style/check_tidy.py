#!/usr/bin/env python3
"""Runs clang-tidy, with the checks of .clang-tidy and every finding an error,
on the project's own sources that BUILD_DIR's compile_commands.json compiles
(tests and benchmarks aside), JOBS at a time.

Usage (from the source tree's root):
  check_tidy.py [--cache=DIR] [--jobs=N] CLANG_TIDY BUILD_DIR [ONLY_REGEX [EXTRA_ARG...]]

  --cache=DIR  a source found clean is remembered in DIR under a key of all
               that its check reads, and not tidied again while the key is
               the same (see tidy_key)
  --jobs=N     clang-tidy runs at once (2 by default)
  ONLY_REGEX   when not empty, only the sources whose path (relative to the
               root) matches it: a cross build tidies its system's own files,
               the rest being the Linux build's
  EXTRA_ARG    passed to clang-tidy before the database's own flags: the
               target and header folders of a cross compiler clang cannot
               work out from its name; one that starts with --checks= is
               clang-tidy's own option instead
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import threading

# Raised whenever what goes into a key changes, so no older entry is read.
KEY_FORMAT = "lofthaven-tidy-key 1"
OWN_FOLDERS = ("engine", "surfaces", "startup", "platform", "apps", "tools")


def usage(message):
    sys.stderr.write(f"check_tidy.py: {message}\n{__doc__}")
    sys.exit(2)


def sources(database, root, only):
    """The project's own sources, sorted by path, each with its database
    entries (a source two targets compile has one for each, and clang-tidy
    reads it under each)."""
    chosen = {}
    for entry in database:
        path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
        rel = os.path.relpath(path, root)
        if rel.split(os.sep)[0] not in OWN_FOLDERS:
            continue
        if not rel.endswith((".cpp", ".mm")) or (only and not re.search(only, rel)):
            continue
        chosen.setdefault(rel, (path, []))[1].append(entry)
    return [(rel, *chosen[rel]) for rel in sorted(chosen)]


def entry_arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocess_command(compiler, extra_before, entry, path, depfile):
    """The entry's compile command turned into clang's preprocessing of the
    same source with the same flags (those clang-tidy is given too), writing
    the headers it reads to `depfile`."""
    args = entry_arguments(entry)[1:]
    kept = []
    skip_next = False
    for arg in args:
        if skip_next:
            skip_next = False
            continue
        if arg in ("-o", "-MF", "-MT", "-MQ"):
            skip_next = True
            continue
        if arg in ("-c", "-MD", "-MMD") or arg.startswith(("-o", "-MF", "-MT", "-MQ")):
            continue  # the output, and the build's own dependency file, joined to their option
        if os.path.normpath(os.path.join(entry["directory"], arg)) == path:
            continue
        kept.append(arg)
    return [compiler, *extra_before, *kept, "-E", "-MD", "-MF", depfile, "-o", "-", path]


def depfile_paths(text, directory):
    """The files a Makefile-style dependency list names, in its order."""
    text = text.replace("\\\n", " ")
    _, _, rest = text.partition(": ")
    paths = []
    for name in re.findall(r"(?:\\ |[^\s])+", rest):
        name = name.replace("\\ ", " ")
        paths.append(os.path.normpath(os.path.join(directory, name)))
    return paths


class FileHashes:
    """Each file's content hashed once per run, whichever source reads it."""

    def __init__(self):
        self._lock = threading.Lock()
        self._known = {}

    def of(self, path):
        with self._lock:
            if path in self._known:
                return self._known[path]
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        with self._lock:
            self._known[path] = digest
        return digest


def tidy_key(common, compiler, extra_before, path, entries, hashes):
    """A source's key: the tool and its configuration (`common`), the
    source's compile commands, clang's preprocessed text of it under each
    (what each macro, #if and include came to) and the path and raw content
    of every file that text was read from, comments and NOLINTs included.
    Any change to one of them is a new key. None when the source cannot be
    preprocessed: it is then tidied every time."""
    key = hashlib.sha256(common)
    for entry in entries:
        key.update(json.dumps([entry["directory"], entry_arguments(entry), path]).encode())
        with tempfile.TemporaryDirectory(prefix="tidy-key-") as scratch:
            depfile = os.path.join(scratch, "deps")
            command = preprocess_command(compiler, extra_before, entry, path, depfile)
            with subprocess.Popen(command, cwd=entry["directory"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL) as process:
                for chunk in iter(lambda: process.stdout.read(1 << 20), b""):
                    key.update(chunk)
            if process.returncode != 0:
                return None
            with open(depfile, encoding="utf-8", errors="surrogateescape") as f:
                deps = depfile_paths(f.read(), entry["directory"])
        if path not in deps:
            return None
        for dep in deps:
            key.update(b"\0" + dep.encode("utf-8", "surrogateescape") + b"\0" + hashes.of(dep).encode())
    return key.hexdigest()


def configuration(root, clang_tidy, extra):
    """What every source's check shares: this script, the tool (its version,
    and its binary's size and time, should it be replaced under the same
    version), every .clang-tidy in the tree and the extra arguments."""
    common = hashlib.sha256(KEY_FORMAT.encode())
    with open(os.path.abspath(__file__), "rb") as f:
        common.update(f.read())
    version = subprocess.run([clang_tidy, "--version"], capture_output=True, check=True).stdout
    binary = os.path.realpath(clang_tidy)
    stat = os.stat(binary)
    common.update(f"{binary}\0{stat.st_size}\0{stat.st_mtime_ns}\0".encode() + version)
    configs = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d != ".git" and not os.path.exists(os.path.join(folder, d, "CMakeCache.txt")))
        if ".clang-tidy" in files:
            configs.append(os.path.join(folder, ".clang-tidy"))
    for config in configs:
        with open(config, "rb") as f:
            common.update(b"\0" + os.path.relpath(config, root).encode() + b"\0" + f.read())
    common.update(json.dumps(extra).encode())
    return common.digest()


def preprocessor_for(clang_tidy):
    """The clang beside clang-tidy (the same version reads the same headers)."""
    folder = os.path.dirname(os.path.realpath(clang_tidy))
    for name in ("clang++", "clang"):
        candidate = os.path.join(folder, name)
        if os.access(candidate, os.X_OK):
            return candidate
    return "clang++"


def main(argv):
    cache = None
    jobs = 2
    while argv and argv[0].startswith("--"):
        option = argv.pop(0)
        if option.startswith("--cache="):
            cache = os.path.abspath(option[len("--cache="):])
        elif option.startswith("--jobs=") and option[len("--jobs="):].isdigit() and int(option[7:]) > 0:
            jobs = int(option[len("--jobs="):])
        else:
            usage(f"unknown option {option}")
    if len(argv) < 2:
        usage("want CLANG_TIDY and BUILD_DIR")
    clang_tidy, build_dir = argv[0], os.path.abspath(argv[1])
    only = argv[2] if len(argv) > 2 else ""
    extra = argv[3:]
    tidy_options = [a for a in extra if a.startswith("--checks=")]
    extra_before = [a for a in extra if not a.startswith("--checks=")]
    root = os.getcwd()

    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as f:
        chosen = sources(json.load(f), root, only)
    if not chosen:
        print(f"no sources found in {build_dir}/compile_commands.json")
        return 1

    common = configuration(root, clang_tidy, extra) if cache else b""
    compiler = preprocessor_for(clang_tidy)
    hashes = FileHashes()
    if cache:
        os.makedirs(cache, exist_ok=True)
    # The checks are the repository's .clang-tidy, as an editor's clang-tidy sees them.
    tidy = [clang_tidy, "-p", build_dir, "--quiet", "--warnings-as-errors=*", *tidy_options,
            *(f"--extra-arg-before={a}" for a in extra_before)]

    def check(item):
        rel, path, entries = item
        key = tidy_key(common, compiler, extra_before, path, entries, hashes) if cache else None
        if key and os.path.exists(os.path.join(cache, key)):
            return rel, key, True, 0, ""
        result = subprocess.run([*tidy, path], cwd=root, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        # Less the count of warnings it read in headers and left out.
        output = re.sub(r"(?m)^[0-9]+ warnings? generated\.\n", "", result.stdout.decode("utf-8", "replace"))
        if result.returncode == 0 and key:
            # Written whole, then named, so a run cut short leaves no entry.
            with tempfile.NamedTemporaryFile("w", dir=cache, delete=False, prefix=".new-") as f:
                f.write(rel + "\n")
            os.replace(f.name, os.path.join(cache, key))
        return rel, key, False, result.returncode, output

    failed, reused, keys = [], 0, set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for rel, key, hit, status, output in pool.map(check, chosen):
            keys.add(key)
            reused += hit
            if output:
                sys.stdout.write(output)
            if status != 0:
                failed.append(rel)
                print(f"clang-tidy failed on {rel} (status {status})")
            elif not hit:
                print(f"tidied {rel}")
            sys.stdout.flush()
    if cache:
        # Entries of sources that changed since are of no more use.
        for name in os.listdir(cache):
            if name not in keys:
                os.remove(os.path.join(cache, name))
    if failed:
        print(f"{len(failed)} of {len(chosen)} sources have findings: {' '.join(failed)}")
        return 1
    print(f"{len(chosen)} sources clean ({len(chosen) - reused} tidied, {reused} unchanged since their last check)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
