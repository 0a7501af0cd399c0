#!/usr/bin/env bash
# Fails when any tracked C++ or Objective-C++ file differs from what clang-format makes of it.
# Usage: check_format.sh CLANG_FORMAT   (from the source tree's root)
set -euo pipefail
clang_format="$1"
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.mm')
((${#files[@]})) || { echo "no C++ files found"; exit 1; }
"$clang_format" --dry-run --Werror "${files[@]}"
echo "${#files[@]} files formatted as .clang-format asks"
