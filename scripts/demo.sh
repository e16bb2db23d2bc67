#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and runs the demo: `velmora list`
# and `velmora diag features` against velmora-sim serving a desk of simulated devices (a Bolt
# receiver, a Unifying receiver and a wired keyboard).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target velmora velmora-sim

# The simulator's socket lives in a private (0700) temporary folder.
dir=$(mktemp -d)
sim_pid=""
cleanup() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

build-release/bin/velmora-sim --socket "$dir/sim.sock" --fixture sim/fixtures/demo.json &
sim_pid=$!
for _ in $(seq 200); do
  [[ -S $dir/sim.sock ]] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "velmora-sim did not start" >&2; exit 1; }
  sleep 0.05
done
[[ -S $dir/sim.sock ]] || { echo "velmora-sim did not come up" >&2; exit 1; }

export VELMORA_SIM="$dir/sim.sock"
echo "\$ velmora list"
build-release/bin/velmora list
echo
echo "\$ velmora diag features"
build-release/bin/velmora diag features
