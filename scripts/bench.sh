#!/usr/bin/env bash
# Builds and runs the benchmarks under bench/. They measure; they never pass
# or fail the test suite. docs/performance.md records their figures.
#
# Usage: scripts/bench.sh [relay|http|idle]...   (default: all three)
#   BENCH_BUILD_DIR   build tree to use (default: build, the default preset's)
#   BENCH_SECONDS     idle measurement per state (default: 60)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh test >&2

build_dir="${BENCH_BUILD_DIR:-build}"
parts=("$@")
if ((${#parts[@]} == 0)); then
  parts=(relay http idle)
fi

targets=()
for part in "${parts[@]}"; do
  case "$part" in
    relay) targets+=(relay_bench) ;;
    http) targets+=(status_http_bench) ;;
    idle) targets+=(idle_bench bridge fake_sim fake_phone) ;;
    *) echo "usage: $0 [relay|http|idle]..." >&2; exit 2 ;;
  esac
done
cmake --preset default -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}" >&2

bin="$build_dir/bin"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"
for part in "${parts[@]}"; do
  echo
  case "$part" in
    relay)
      echo "== Shot relay (bench/relay)"
      "$bin/relay_bench"
      ;;
    http)
      echo "== Status endpoint (bench/http)"
      "$bin/status_http_bench"
      ;;
    idle)
      echo "== Idle cost and start-up of the bridge program (bench/idle; needs root)"
      "$bin/idle_bench" --bridge "$bin/bridge" --fake-sim "$bin/fake_sim" --fake-phone "$bin/fake_phone" \
        --seconds "${BENCH_SECONDS:-60}"
      ;;
  esac
done
