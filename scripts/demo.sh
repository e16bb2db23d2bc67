#!/usr/bin/env bash
# Installs what is missing, builds the optimised programs and runs the demo: `velmora list`
# and `velmora diag features` against velmora-sim serving a desk of simulated devices (a Bolt
# receiver, a Unifying receiver and a wired keyboard); then velmora-agent at work: a configured
# mouse is plugged in and gets its settings, and the agent answers a status request.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target velmora velmora-sim velmora-agent velmora-agent-status

# The simulator's socket lives in a private (0700) temporary folder.
dir=$(mktemp -d)
sim_pid=""
agent_pid=""
stop() {
  if [[ -n $1 ]]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$agent_pid"
  stop "$sim_pid"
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

# One control request to the simulator (JSON lines over its socket); prints the answer.
sim_call() {
  python3 - "$1" "$2" "$3" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall((json.dumps({"id": 1, "method": sys.argv[2], "params": json.loads(sys.argv[3])}) + "\n").encode())
for line in s.makefile():
    answer = json.loads(line)
    if answer.get("id") == 1:
        print(json.dumps(answer.get("ok", answer.get("error"))))
        break
PY
}

echo
echo "--- velmora-agent ---"
stop "$sim_pid"
sim_pid=""
rm -f "$dir/sim.sock"
build-release/bin/velmora-sim --socket "$dir/sim.sock" --fixture sim/fixtures/agent-demo.json &
sim_pid=$!
for _ in $(seq 200); do
  [[ -S $dir/sim.sock ]] && break
  sleep 0.05
done
[[ -S $dir/sim.sock ]] || { echo "velmora-sim did not come up" >&2; exit 1; }

# A user of our own, whose configuration gives the mouse 1600 DPI.
export VELMORA_SIM="$dir/sim.sock"
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config" XDG_RUNTIME_DIR="$dir/run"
mkdir -p "$XDG_CONFIG_HOME/velmora"
cat > "$XDG_CONFIG_HOME/velmora/config.toml" <<'TOML'
schema_version = 3
[devices."receiver:5a3c9e17b2d04f68:slot:1"]
dpi = 1600
TOML
echo "\$ cat config.toml"
cat "$XDG_CONFIG_HOME/velmora/config.toml"

echo "\$ velmora-agent &"
VELMORA_LOG="${VELMORA_LOG:-info,velmora_agent_core::hardware=debug}" \
  build-release/bin/velmora-agent 2> "$dir/agent.log" &
agent_pid=$!
for _ in $(seq 200); do
  grep -q "velmora-agent started" "$dir/agent.log" && break
  sleep 0.05
done
echo "(the user plugs in the Bolt receiver with the mouse)"
sim_call "$dir/sim.sock" control.plug '{"key":"bolt"}' >/dev/null
sim_call "$dir/sim.sock" control.plug '{"key":"bolt-mouse-if"}' >/dev/null
for _ in $(seq 400); do
  grep -q "DPI written to device" "$dir/agent.log" && break
  sleep 0.05
done
grep -q "DPI written to device" "$dir/agent.log" || echo "(the DPI write has not arrived yet)"
echo "\$ the agent's log"
cat "$dir/agent.log"
echo "\$ the mouse's AdjustableDpi state in the simulator"
sim_call "$dir/sim.sock" control.state '{"key":"bolt","device_index":1}' |
  python3 -c 'import json,sys; print("dpi:", next(f for f in json.load(sys.stdin)["device"]["features"] if f.get("id") == 0x2201)["dpi"])'
echo "\$ velmora-agent-status"
build-release/bin/velmora-agent-status
for _ in $(seq 100); do
  grep -q "BufferResponse" "$dir/agent.log" && break
  sleep 0.02
done
echo "\$ the agent's log of that call"
grep "velmora_agent::rpc" "$dir/agent.log" || true
stop "$agent_pid"
agent_pid=""
