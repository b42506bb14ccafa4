#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when they are missing. OBS
# Studio itself comes from deps/obs-studio/build.sh, which installs what it needs.
set -euo pipefail

# xvfb: OBS and the tests that start libobs draw on a virtual display; libsimde-dev: OBS's CMake
# package asks for it; clang-14 and libclang-rt-14-dev: the libFuzzer targets; Qt HttpServer,
# WebSockets and the SQLite driver: the game service; QtKeychain: the helper's device key; Chromium
# and chromedriver: the demo's game host, who clicks in the console, and the tests that open the
# overlay and the console in a real browser (tests/browser/, through python3-selenium); Chromium's
# Russian interface, to match the console; dbus, gnome-keyring and libsecret-tools: the helper's test
# against a private Secret Service; openssl: the test certificates made at test time.
packages=(cmake g++ make pkg-config qt6-base-dev libgl-dev fonts-liberation2 fonts-dejavu-core libbenchmark-dev
	xvfb xauth libsimde-dev clang-14 libclang-rt-14-dev qt6-httpserver-dev qt6-websockets-dev libqt6sql6-sqlite
	qtkeychain-qt6-dev chromium chromium-driver chromium-l10n python3 python3-selenium dbus gnome-keyring
	libsecret-tools openssl)
missing=()
for package in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# apt's own progress goes to a log; a failure shows its end.
log=$(mktemp /tmp/vantorra-apt.XXXXXX.log)
echo "installing Debian packages: ${missing[*]} (log: $log)"
run_as_root=()
[ "$(id -u)" -eq 0 ] || run_as_root=(sudo)
if ! { "${run_as_root[@]}" apt-get update -qq &&
	DEBIAN_FRONTEND=noninteractive "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
	tail -n 20 "$log" >&2
	echo "error: installing Debian packages failed, see $log" >&2
	exit 1
fi
