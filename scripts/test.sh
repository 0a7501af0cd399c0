#!/usr/bin/env bash
# Installs what is missing, then builds and tests every configuration, each
# through its workflow preset (configure, build, test), then builds the
# release artefacts (scripts/package.sh) and tests them (the package test
# preset). A failing step does not stop the others; the last line adds them
# all up.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh all || exit 1

passed=0
failed=0
broken=()
for preset in default asan tsan windows macos fuzz package; do
  echo "=== $preset ==="
  log="$(mktemp)"
  if [[ "$preset" == package ]]; then
    { scripts/package.sh && ctest --preset package; } 2>&1 | tee "$log"
  else
    cmake --workflow --preset "$preset" 2>&1 | tee "$log"
  fi
  status=${PIPESTATUS[0]}
  # ctest's summary: "NN% tests passed, F tests failed out of T"
  summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)"
  rm -f "$log"
  if [[ -n "$summary" ]]; then
    total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")"
    bad="$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")"
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  if ((status != 0)); then
    broken+=("$preset")
    [[ -n "$summary" ]] || failed=$((failed + 1))  # it did not even get to its tests
  fi
done

if ((${#broken[@]})); then
  echo "Failed configurations: ${broken[*]}"
fi
echo "total: $passed passed, $failed failed"
((${#broken[@]} == 0))
