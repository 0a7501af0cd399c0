#!/usr/bin/env bash
# Runs clang-tidy, with the checks of .clang-tidy and every finding an
# error, on the project's own sources that BUILD_DIR's compile_commands.json
# compiles (tests and benchmarks aside), or on one share of them.
# Usage: check_tidy.sh [--shard=I/N] CLANG_TIDY BUILD_DIR [ONLY_REGEX [EXTRA_ARG...]]
#        (from the source tree's root)
#   --shard=I/N the I-th of N disjoint shares of the sources (I from 1), one
#               source at a time, so N tests tidy everything side by side
#               with the others; without it, all of them, two at a time
#   ONLY_REGEX  when not empty, only the sources whose path (relative to the
#               root) matches it: a cross build tidies its system's own files,
#               the rest being the Linux build's
#   EXTRA_ARG   passed to clang-tidy before the database's own flags: the
#               target and header folders of a cross compiler clang cannot
#               work out from its name; one that starts with --checks= is
#               clang-tidy's own option instead
set -euo pipefail
shard=1 shards=1 jobs=2
if [[ "${1:-}" == --shard=* ]]; then
  IFS=/ read -r shard shards <<<"${1#--shard=}"
  [[ "$shard" =~ ^[0-9]+$ && "$shards" =~ ^[0-9]+$ ]] && ((shard >= 1 && shard <= shards)) ||
    { echo "bad $1: want --shard=I/N with 1 <= I <= N"; exit 2; }
  jobs=1
  shift
fi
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
    seen.add(rel)
for rel in sorted(seen):
    print(rel)
PY
)
((${#files[@]})) || { echo "no sources found in $build_dir/compile_commands.json"; exit 1; }
# This shard's share: every N-th source of the sorted list, so the shares
# are disjoint and together the whole list.
total=${#files[@]}
mine=()
for ((i = shard - 1; i < total; i += shards)); do
  mine+=("${files[i]}")
done
((${#mine[@]})) || { echo "shard $shard/$shards: none of the $total sources"; exit 0; }
# The checks are the repository's .clang-tidy, as an editor's clang-tidy sees them.
printf '%s\n' "${mine[@]}" |
  xargs -P "$jobs" -n 1 "$clang_tidy" -p "$build_dir" --quiet --warnings-as-errors='*' "${extra[@]}"
if ((shards > 1)); then
  echo "${#mine[@]} of $total sources clean (shard $shard/$shards)"
else
  echo "$total sources clean"
fi
