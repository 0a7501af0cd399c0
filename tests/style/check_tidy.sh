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
# The checks are the repository's .clang-tidy, as an editor's clang-tidy sees
# them. tidy_pending.txt names findings known in files under rework, one
# "FILE CHECK" a line: that check alone is left out, for that file alone,
# until the rework lands and the line goes.
tidy_one() {
  local file="$1" off
  off="$(awk -v file="$file" '$1 == file { printf ",-%s", $2 }' "$pending")"
  "$clang_tidy" -p "$build_dir" --quiet --warnings-as-errors='*' ${off:+"--checks=${off#,}"} "$file"
}
pending="$(dirname "$0")/tidy_pending.txt"
export -f tidy_one
export clang_tidy build_dir pending
printf '%s\n' "${files[@]}" | xargs -P 2 -I{} bash -c 'tidy_one "$1"' tidy {}
echo "${#files[@]} sources clean"
