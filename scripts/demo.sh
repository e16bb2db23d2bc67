#!/usr/bin/env bash
# Installs what is missing, builds the optimised tree and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
shopt -s nullglob
for b in build-release/bench/bench_*; do
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
