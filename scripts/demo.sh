#!/usr/bin/env bash
# The main job: the game service starts with a database of its own, the real OBS Studio 32.1.2
# (started by studio-host on a virtual display) loads the plug-in in a fresh pilot root whose helper
# follows that service, a game host in headless Chromium pairs the broadcast in the console and
# plays a short game by clicking, a driver hands control to the automation, and a timeline of what
# the broadcast showed after each click, the click-to-program latency and a contact sheet are
# written before OBS quits. Arguments go to vt-demo (--latency N, --sheet FILE, --screenshot FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
deps/obs-studio/build.sh >/dev/null

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target studio-host vt-operator-control vt-browser-source vt-driver vt-demo vantorra-broadcast \
	vantorra-broadcast-helper vantorra-game-service >/dev/null

# Qt wants a private runtime directory and says so on every start without one.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
	export XDG_RUNTIME_DIR=/tmp/vantorra-runtime-$(id -u)
	mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
fi
exec build/rundir/bin/vt-demo "$@"
