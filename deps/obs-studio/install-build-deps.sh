#!/usr/bin/env bash
# Installs the Debian 12 packages that building OBS Studio 32.1.2 needs, when they are missing.
set -euo pipefail
packages=(build-essential pkg-config ninja-build extra-cmake-modules patch
	libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libswresample-dev libavdevice-dev
	libavfilter-dev libsimde-dev uthash-dev libjansson-dev libx11-xcb-dev libxcb-xinput-dev libdrm-dev
	qt6-base-dev qt6-base-private-dev qt6-svg-dev qt6-qpa-plugins libcurl4-openssl-dev libmbedtls-dev
	zlib1g-dev libx264-dev libpci-dev libva-dev libsrt-gnutls-dev librist-dev libspeexdsp-dev
	libfreetype-dev libfontconfig-dev libxcb-composite0-dev libxcb-randr0-dev libxcb-shm0-dev
	libxcb-xfixes0-dev libxcb-xinerama0-dev libxcomposite-dev nlohmann-json3-dev)
missing=()
# npm fetches the pinned cmake; a machine with Node.js from elsewhere has it already (and Debian's
# npm package conflicts with that nodejs).
command -v npm >/dev/null || missing+=(npm)
for package in "${packages[@]}"; do
	dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "[obs] installing ${#missing[@]} Debian packages: ${missing[*]}" >&2
run_as_root=()
[ "$(id -u)" -eq 0 ] || run_as_root=(sudo)
"${run_as_root[@]}" apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive "${run_as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
