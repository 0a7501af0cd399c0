#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy and every finding an
# error, on the project's own sources that BUILD_DIR's compile_commands.json
# compiles (tests and benchmarks aside), two at a time.
# Usage: check_tidy.sh CLANG_TIDY BUILD_DIR   (from the source tree's root)
set -euo pipefail
clang_tidy="$1"
build_dir="$2"
root="$PWD"
mapfile -t files < <(/usr/bin/python3 - "$build_dir/compile_commands.json" "$root" <<'PY'
import json, os, sys
root = sys.argv[2]
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] in ("engine", "surfaces", "startup", "platform", "apps", "tools") and rel not in seen:
        seen.add(rel)
        print(rel)
PY
)
((${#files[@]})) || { echo "no sources found in $build_dir/compile_commands.json"; exit 1; }
# The checks are the repository's .clang-tidy, as an editor's clang-tidy sees them.
printf '%s\n' "${files[@]}" |
  xargs -P 2 -n 1 "$clang_tidy" -p "$build_dir" --quiet --warnings-as-errors='*'
echo "${#files[@]} sources clean"
