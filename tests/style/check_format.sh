#!/usr/bin/env bash
# Fails when any tracked C++ file differs from what clang-format makes of it.
# Usage: check_format.sh CLANG_FORMAT   (from the source tree's root)
set -euo pipefail
clang_format="$1"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp')
((${#files[@]})) || { echo "no C++ files found"; exit 1; }
"$clang_format" --dry-run --Werror "${files[@]}"
echo "${#files[@]} files formatted as .clang-format asks"
