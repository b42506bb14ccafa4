#!/usr/bin/env bash
# The main job: the real OBS Studio 32.1.2 (started by studio-host on a virtual display) loads the
# plug-in in a fresh pilot root, the real helper plays its embedded game, a driver hands control to
# the automation, and a timeline of what the broadcast showed after each acknowledged proposal is
# printed before OBS quits.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
deps/obs-studio/build.sh >/dev/null

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target studio-host vt-operator-control vt-browser-source vt-driver vt-demo vantorra-broadcast \
	vantorra-broadcast-helper >/dev/null

# Qt wants a private runtime directory and says so on every start without one.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
	export XDG_RUNTIME_DIR=/tmp/vantorra-runtime-$(id -u)
	mkdir -p -m 0700 "$XDG_RUNTIME_DIR"
fi
exec build/rundir/bin/vt-demo "$@"
