#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy and every finding an
# error, on the project's own sources that BUILD_DIR's compile_commands.json
# compiles (tests and benchmarks aside), two at a time.
# Usage: check_tidy.sh CLANG_TIDY BUILD_DIR [ONLY_REGEX [EXTRA_ARG...]]
#        (from the source tree's root)
#   ONLY_REGEX  when not empty, only the sources whose path (relative to the
#               root) matches it: a cross build tidies its system's own files,
#               the rest being the Linux build's
#   EXTRA_ARG   passed to clang-tidy before the database's own flags: the
#               target and header folders of a cross compiler clang cannot
#               work out from its name; one that starts with --checks= is
#               clang-tidy's own option instead
set -euo pipefail
clang_tidy="$1"
build_dir="$2"
only="${3:-}"
extra=()
for arg in "${@:4}"; do
  if [[ "$arg" == --checks=* ]]; then
    extra+=("$arg")
  else
    extra+=("--extra-arg-before=$arg")
  fi
done
root="$PWD"
mapfile -t files < <(/usr/bin/python3 - "$build_dir/compile_commands.json" "$root" "$only" <<'PY'
import json, os, re, sys
root, only = sys.argv[2], sys.argv[3]
seen = set()
for entry in json.load(open(sys.argv[1])):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if rel.split(os.sep)[0] not in ("engine", "surfaces", "startup", "platform", "apps", "tools"):
        continue
    if not rel.endswith((".cpp", ".mm")) or (only and not re.search(only, rel)):
        continue
    if rel not in seen:
        seen.add(rel)
        print(rel)
PY
)
((${#files[@]})) || { echo "no sources found in $build_dir/compile_commands.json"; exit 1; }
# The checks are the repository's .clang-tidy, as an editor's clang-tidy sees them.
printf '%s\n' "${files[@]}" |
  xargs -P 2 -n 1 "$clang_tidy" -p "$build_dir" --quiet --warnings-as-errors='*' "${extra[@]}"
echo "${#files[@]} sources clean"
