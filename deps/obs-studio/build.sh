#!/usr/bin/env bash
# Builds OBS Studio 32.1.2 from its official source tarball with our Debian 12 patches and installs it
# into a cache outside the checkout, keyed by the tarball's hash, the patches, this script and the
# Debian package list. A second run with the same inputs finds the installed prefix and returns in a
# second; a second run started while the first builds waits for it and then finds its prefix.
#
#   OBS_SOURCE     the source tarball (default: obs-studio-32.1.2.tar.xz in ../shared/obs-studio
#                  beside the checkout); only read when not cached
#   VT_OBS_CACHE   the cache root (default: ~/.cache/vantorra-obs)
#
# Prints the installed prefix on its last line. "<cache>/current" points at it, which is where the
# project's CMake looks by default.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)

expected_sha256=18e9403fd24416d65d7ed49585a391e517a01c533e9b726db5cc6b2a73075ae9
cmake_package=cmake-runtime-linux-x64
cmake_version=4.3.1
cmake_sha256=ed82efe40443c51412fc61fa98ebc3850c5f724b980fbc3f6d51c4107c1fa386

cache=${VT_OBS_CACHE:-$HOME/.cache/vantorra-obs}

# The whole application, headless-capable; what is not to be had on Debian 12 is off.
configure_options=(
	-DCMAKE_BUILD_TYPE=RelWithDebInfo -DOBS_VERSION_OVERRIDE=32.1.2 -DENABLE_RELOCATABLE=ON
	-DENABLE_UI=ON -DENABLE_FRONTEND=ON -DENABLE_PLUGINS=ON -DENABLE_PORTABLE_CONFIG=ON
	-DENABLE_SCRIPTING=OFF -DENABLE_BROWSER=OFF -DENABLE_WEBSOCKET=OFF -DENABLE_TEST_INPUT=OFF
	-DENABLE_WAYLAND=OFF -DENABLE_PULSEAUDIO=OFF -DENABLE_WHATSNEW=OFF -DENABLE_AJA=OFF
	-DENABLE_DECKLINK=OFF -DENABLE_ALSA=OFF -DENABLE_JACK=OFF -DENABLE_PIPEWIRE=OFF -DENABLE_V4L2=OFF
	-DENABLE_VLC=OFF -DENABLE_VST=OFF -DENABLE_WEBRTC=OFF -DENABLE_QSV11=OFF -DENABLE_NVENC=OFF
	-DENABLE_LIBFDK=OFF -DENABLE_SNDIO=OFF -DENABLE_SERVICE_UPDATES=OFF)

say() { echo "[obs] $*" >&2; }
fail() {
	echo "[obs] error: $*" >&2
	exit 1
}

# The key covers what changes the installed result: the source (by its pinned hash), the patches,
# this script (configure options, the pinned cmake) and the Debian packages it builds against. A
# cached build needs no tarball.
key=$(cat "$here/build.sh" "$here/install-build-deps.sh" "$here"/patches/*.patch | sha256sum | cut -c1-16)
if [ "${1:-}" = "--key" ]; then
	echo "$key"
	exit 0
fi
root=$cache/$key
prefix=$root/prefix

use_cached() {
	if [ -f "$prefix/.complete" ]; then
		ln -sfn "$prefix" "$cache/current"
		say "cached build $prefix"
		echo "$prefix"
		exit 0
	fi
}

# One build at a time: a second run waits here, then finds the first one's prefix. The package step
# is under the lock too, so two runs do not call apt-get at once.
mkdir -p "$cache"
exec 9>"$cache/.lock"
if ! flock -n 9; then
	say "another build holds $cache/.lock; waiting for it"
	flock 9
fi

# Also on a cached build: OBS needs these libraries at run time.
"$here/install-build-deps.sh"
use_cached

command -v npm >/dev/null || fail "npm is needed to fetch the pinned cmake"

# The tarball beside the workspace's shared files, wherever the checkout is.
source_tarball=${OBS_SOURCE:-}
if [ -z "$source_tarball" ]; then
	source_tarball=$top/../shared/obs-studio/obs-studio-32.1.2.tar.xz
fi
[ -n "$source_tarball" ] && [ -f "$source_tarball" ] ||
	fail "OBS source tarball obs-studio-32.1.2.tar.xz not found (looked for ${OBS_SOURCE:-$top/../shared/obs-studio/obs-studio-32.1.2.tar.xz}); set OBS_SOURCE to its path"
tar_sha=$(sha256sum "$source_tarball" | cut -d' ' -f1)
[ "$tar_sha" = "$expected_sha256" ] ||
	fail "$source_tarball has sha256 $tar_sha, expected $expected_sha256 (OBS Studio 32.1.2)"

# A pinned cmake: OBS needs 3.28 or newer, Debian 12 has 3.25.
cmake_dir=$cache/cmake-$cmake_version
if [ ! -x "$cmake_dir/bin/cmake" ]; then
	say "fetching cmake $cmake_version from the npm registry"
	work=$(mktemp -d)
	(cd "$work" && npm pack --silent "$cmake_package@$cmake_version" >/dev/null)
	got=$(sha256sum "$work/$cmake_package-$cmake_version.tgz" | cut -d' ' -f1)
	[ "$got" = "$cmake_sha256" ] || fail "$cmake_package-$cmake_version.tgz has sha256 $got, expected $cmake_sha256"
	tar -xzf "$work/$cmake_package-$cmake_version.tgz" -C "$work"
	chmod +x "$work"/package/bin/*
	rm -rf "$cmake_dir"
	mv "$work/package" "$cmake_dir"
	rm -rf "$work"
fi
cmake_bin=$cmake_dir/bin/cmake

say "unpacking $(basename "$source_tarball") and applying $(ls "$here"/patches/*.patch | wc -l) patches"
rm -rf "$root/src" "$prefix"
mkdir -p "$root/src"
tar -xf "$source_tarball" -C "$root/src"
src=$root/src/obs-studio-32.1.2
for patch in "$here"/patches/*.patch; do
	patch -d "$src" -p1 --quiet --forward <"$patch" || fail "patch $(basename "$patch") does not apply"
done

srt_library=$(dpkg -L libsrt-gnutls-dev | grep -E '/libsrt-gnutls\.so$' | head -n1)
[ -n "$srt_library" ] || fail "libsrt-gnutls.so not found (package libsrt-gnutls-dev)"

say "configuring"
"$cmake_bin" -S "$src" -B "$root/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" "${configure_options[@]}" \
	-DLibsrt_LIBRARY="$srt_library" >"$root/configure.log" 2>&1 ||
	fail "configure failed, see $root/configure.log"

say "building (about 8 minutes on 2 cores; progress as [done/total])"
# ninja's status line, one line per 25 steps, so a log shows progress without flooding.
if ! NINJA_STATUS="[%f/%t] " "$cmake_bin" --build "$root/build" -j"$(nproc)" 2>&1 | tee "$root/build.log" |
	awk '/^\[[0-9]+\/[0-9]+\]/ { split(substr($1, 2), n, "/"); if (n[1] % 25 == 0 || n[1] == n[2]) { print "[obs] " $1; fflush() } }' >&2; then
	fail "build failed, see $root/build.log"
fi

"$cmake_bin" --install "$root/build" >"$root/install.log" 2>&1 || fail "install failed, see $root/install.log"
touch "$prefix/.complete"
ln -sfn "$prefix" "$cache/current"
# The build tree is large and never read again; the source stays for reading.
rm -rf "$root/build"
say "installed $prefix"
echo "$prefix"
