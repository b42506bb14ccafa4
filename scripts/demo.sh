#!/usr/bin/env bash
# The main job: studio-host (our OBS stand-in) loads the plug-in headless in a fresh pilot root,
# a driver talks to the plug-in's socket, then OBS quits and the event log is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target studio-host vt-driver vantorra-broadcast vantorra-broadcast-helper >/dev/null

bin=build/rundir/bin
data=$(mktemp -d /tmp/vantorra-demo.XXXXXX)
export VT_BROADCAST_PROBE_ROOT="$data/pilot"
mkdir -p "$VT_BROADCAST_PROBE_ROOT"
socket=$("$bin/vt-driver" --pilot-socket "$VT_BROADCAST_PROBE_ROOT")
driver() { "$bin/vt-driver" "$socket" "$1"; }

echo "studio-host: data $data, pilot root $VT_BROADCAST_PROBE_ROOT"
QT_QPA_PLATFORM=offscreen "$bin/studio-host" --headless --data "$data" --control "vantorra-demo-$$" &
host=$!
trap 'kill "$host" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
	driver '{"op":"pairing-code"}' >/dev/null 2>&1 && break
	sleep 0.1
done
echo "pairing code: $(driver '{"op":"pairing-code"}')"
sleep 2
echo "status:       $(driver '{"op":"status"}')"
echo "hold:         $(driver '{"op":"hold"}')"
driver '{"op":"quit"}' >/dev/null
wait "$host"
echo "studio-host exited with $?"
trap - EXIT

echo
echo "event log ($VT_BROADCAST_PROBE_ROOT/native.jsonl):"
cat "$VT_BROADCAST_PROBE_ROOT/native.jsonl"
