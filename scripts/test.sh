#!/usr/bin/env bash
# Installs what is missing, then builds and tests every configuration, each
# through its workflow preset (configure, build, test), then builds the
# release artefacts (scripts/package.sh) and tests them (the package test
# preset). A failing step does not stop the others. Each stage's wall time
# (configure, build and test) is printed as it ends; the last lines add them
# all up.
#
# The windows stage runs beside the others rather than after them: its tests
# spend most of their time waiting on Wine and on the reconnections the
# product paces, time the other stages' builds and tests can use. Its output
# is shown whole once it ends. The package stage reuses the windows build, so
# it waits for it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh all

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
suite_start=$SECONDS

# run_stage PRESET: the stage's output to $logs/PRESET.log (and, with
# --show, to the terminal); "STATUS SECONDS" to $logs/PRESET.result.
run_stage() {
  local preset="$1" show="${2:-}" start=$SECONDS status
  echo "=== $preset === (started at $((SECONDS - suite_start)) s)"
  : >"$logs/$preset.log"
  if [[ "$preset" == package ]]; then
    { scripts/package.sh && ctest --preset package; } >"$logs/$preset.log" 2>&1 &
  else
    cmake --workflow --preset "$preset" >"$logs/$preset.log" 2>&1 &
  fi
  local pid=$!
  if [[ "$show" == --show ]]; then
    tail -n +1 --pid="$pid" -f "$logs/$preset.log"
  fi
  status=0
  wait "$pid" || status=$?
  echo "$status $((SECONDS - start))" >"$logs/$preset.result"
  echo "=== $preset: $((SECONDS - start)) s, status $status ==="
}

run_stage windows >/dev/null &
beside=$!
for preset in default asan tsan macos fuzz; do
  run_stage "$preset" --show
done
wait "$beside"
cat "$logs/windows.log"
echo "=== windows: $(cut -d' ' -f2 "$logs/windows.result") s, status $(cut -d' ' -f1 "$logs/windows.result") (beside the stages above) ==="
run_stage package --show

passed=0
failed=0
broken=()
echo "--- stage times (configure, build and test) ---"
for preset in default asan tsan windows macos fuzz package; do
  read -r status seconds <"$logs/$preset.result"
  # ctest's summary: "NN% tests passed, F tests failed out of T"
  summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$logs/$preset.log" | tail -1 || true)"
  result="no tests run"
  if [[ -n "$summary" ]]; then
    total="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")"
    bad="$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")"
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    result="$((total - bad))/$total passed"
  fi
  if ((status != 0)); then
    broken+=("$preset")
    [[ -n "$summary" ]] || failed=$((failed + 1))  # it did not even get to its tests
  fi
  printf '%-8s %5d s  %s\n' "$preset" "$seconds" "$result"
done
printf '%-8s %5d s  (windows beside the others)\n' "all" "$((SECONDS - suite_start))"

if ((${#broken[@]})); then
  echo "Failed configurations: ${broken[*]}"
fi
echo "total: $passed passed, $failed failed"
((${#broken[@]} == 0))
