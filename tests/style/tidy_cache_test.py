#!/usr/bin/env python3
"""check_tidy.py's record of clean sources never hides a finding: on a small
tree of two sources and their headers, each change below must have exactly
the sources it can affect tidied again (a clang-tidy that logs what it is
asked to read tells), with the verdict a full check would give.

Usage: tidy_cache_test.py CHECK_TIDY_PY CLANG_TIDY
"""
import json
import os
import subprocess
import sys
import tempfile

check_tidy, real_clang_tidy = os.path.abspath(sys.argv[1]), sys.argv[2]

CONFIG = """Checks: '-*,readability-identifier-naming'
WarningsAsErrors: ''
HeaderFilterRegex: 'engine/'
CheckOptions:
  - { key: readability-identifier-naming.VariableCase, value: lower_case }
"""
FILES = {
    ".clang-tidy": CONFIG,
    "engine/shared.hpp": "#pragma once\n"
                         "inline int shared_value() {\n"
                         "  int BadButExcused = 1;  // NOLINT(readability-identifier-naming)\n"
                         "  return BadButExcused;\n"
                         "}\n",
    "engine/a.cpp": '#include "engine/shared.hpp"\n'
                    "int a_value() {\n"
                    "#ifdef FIXTURE_FLAG\n"
                    "  int FlaggedName = 2;\n"
                    "  return FlaggedName;\n"
                    "#else\n"
                    "  return shared_value();\n"
                    "#endif\n"
                    "}\n",
    "engine/b.cpp": "int b_value() {\n  int fine_name = 3;\n  return fine_name;\n}\n",
}


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def edit(root, rel, old, new):
    path = os.path.join(root, rel)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    assert old in text, (rel, old)
    write(root, rel, text.replace(old, new))


def database(root, a_flags=()):
    build = os.path.join(root, "build")
    entries = [{"directory": build, "file": os.path.join(root, "engine", name),
                "arguments": ["c++", f"-I{os.path.join(root, 'override')}", f"-I{root}", "-std=c++20", *flags,
                              "-o", f"{name}.o", "-c",
                              os.path.join(root, "engine", name)]}
               for name, flags in (("a.cpp", a_flags), ("b.cpp", ()))]
    write(root, "build/compile_commands.json", json.dumps(entries))


def main():
    failures = []
    with tempfile.TemporaryDirectory(prefix="tidy-cache-test-") as root:
        for rel, text in FILES.items():
            write(root, rel, text)
        database(root)
        log = os.path.join(root, "tidied.log")
        wrapper = os.path.join(root, "clang-tidy")
        write(root, "clang-tidy", "#!/bin/bash\n"
              f'[ "$1" = --version ] || echo "${{@: -1}}" >>"{log}"\n'
              f'exec "{real_clang_tidy}" "$@"\n')
        os.chmod(wrapper, 0o755)
        os.mkdir(os.path.join(root, "other-cache"))

        def run(cache="tidy-cache", extra=()):
            open(log, "w", encoding="utf-8").close()
            result = subprocess.run(["/usr/bin/python3", check_tidy, f"--cache={os.path.join(root, cache)}",
                                     wrapper, os.path.join(root, "build"), "", *extra],
                                    cwd=root, capture_output=True, text=True)
            with open(log, encoding="utf-8") as f:
                tidied = sorted(os.path.relpath(line.strip(), root) for line in f if line.strip())
            return result.returncode, tidied, result.stdout + result.stderr

        # (what changes, the change, exit status, the sources tidied again)
        steps = [
            ("a fresh cache", lambda: None, 0, ["engine/a.cpp", "engine/b.cpp"]),
            ("nothing", lambda: None, 0, []),
            ("a comment in a header", lambda: edit(root, "engine/shared.hpp", "#pragma once\n",
                                                   "#pragma once\n// a comment\n"), 0, ["engine/a.cpp"]),
            ("a header's NOLINT removed", lambda: edit(root, "engine/shared.hpp",
                                                       "  // NOLINT(readability-identifier-naming)", ""),
             1, ["engine/a.cpp"]),
            ("still the same finding", lambda: None, 1, ["engine/a.cpp"]),
            ("the NOLINT back", lambda: edit(root, "engine/shared.hpp", "BadButExcused = 1;",
                                             "BadButExcused = 1;  // NOLINT(readability-identifier-naming)"),
             0, ["engine/a.cpp"]),
            ("a flag that changes what is compiled", lambda: database(root, ["-DFIXTURE_FLAG"]),
             1, ["engine/a.cpp"]),
            ("a flag that changes nothing compiled", lambda: database(root, ["-O1"]), 0, ["engine/a.cpp"]),
            ("the source itself", lambda: edit(root, "engine/b.cpp", "fine_name", "FineName"),
             1, ["engine/b.cpp"]),
            ("the source mended", lambda: edit(root, "engine/b.cpp", "FineName", "fine_name"),
             0, ["engine/b.cpp"]),
            ("the .clang-tidy", lambda: edit(root, ".clang-tidy", "value: lower_case", "value: CamelCase"),
             1, ["engine/a.cpp", "engine/b.cpp"]),
            ("the .clang-tidy back", lambda: write(root, ".clang-tidy", CONFIG), 0,
             ["engine/a.cpp", "engine/b.cpp"]),
            ("a nested .clang-tidy", lambda: write(root, "engine/.clang-tidy", CONFIG + "# more\n"), 0,
             ["engine/a.cpp", "engine/b.cpp"]),
            # A header found first on the include path, the flags unchanged.
            ("a header newly shadowing the one read",
             lambda: write(root, "override/engine/shared.hpp",
                           "#pragma once\ninline int shared_value() {\n  int BadShadow = 0;\n  return BadShadow;\n}\n"),
             1, ["engine/a.cpp"]),
            ("the shadowing header gone", lambda: os.remove(os.path.join(root, "override/engine/shared.hpp")), 0,
             ["engine/a.cpp"]),
        ]
        for what, change, status, tidied in steps:
            change()
            got_status, got_tidied, output = run()
            if (got_status, got_tidied) != (status, tidied):
                failures.append(f"after {what}: status {got_status}, tidied {got_tidied}; "
                                f"want status {status}, tidied {tidied}\n{output}")

        # Extra arguments, even those the preprocessor never sees, are part of the
        # key, and another cache starts afresh.
        for what, cache, extra, tidied in [
            ("extra arguments", "tidy-cache", ["--checks=-*,readability-identifier-naming"], ["engine/a.cpp", "engine/b.cpp"]),
            ("the same extra arguments", "tidy-cache", ["--checks=-*,readability-identifier-naming"], []),
            ("another cache", "other-cache", [], ["engine/a.cpp", "engine/b.cpp"]),
        ]:
            got_status, got_tidied, output = run(cache, extra)
            if (got_status, got_tidied) != (0, tidied):
                failures.append(f"with {what}: status {got_status}, tidied {got_tidied}; want 0, {tidied}\n{output}")
    for failure in failures:
        print("FAIL", failure)
    print(f"{len(steps) + 3 - len(failures)} of {len(steps) + 3} steps as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
