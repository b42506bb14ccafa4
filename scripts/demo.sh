#!/usr/bin/env bash
# The main job: studio-host (our OBS stand-in) loads the plug-in headless in a fresh pilot root, the
# real helper plays its embedded game, a driver hands control to the automation, and a timeline of
# what the broadcast showed after each acknowledged proposal is printed before OBS quits.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target studio-host vt-driver vt-demo vantorra-broadcast vantorra-broadcast-helper >/dev/null

exec build/rundir/bin/vt-demo "$@"
