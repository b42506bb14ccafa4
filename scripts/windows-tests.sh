#!/usr/bin/env bash
# Cross-builds the Qt-free platform layer (helper process control, command-line quoting, durable
# save) for 64-bit Windows with mingw-w64 and runs its tests under Wine through CTest, headless.
# Installs the compiler, Wine and the GoogleTest sources when missing (Debian packages), keeps a
# private Wine prefix in the build directory, and stops that prefix's wineserver however it ends.
# The last line says how it went: "windows: N passed, M failed"; the exit status is non-zero on
# any failure.
#
#   scripts/windows-tests.sh            build in build-win/ (VT_WINDOWS_BUILD_DIR to change it)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${VT_WINDOWS_BUILD_DIR:-build-win}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64

missing=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
[ -x "$wine" ] && [ -x "$wineserver" ] || missing+=(wine64)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
command -v cmake >/dev/null || missing+=(cmake)
if [ ${#missing[@]} -gt 0 ]; then
	echo "== installing ${missing[*]} =="
	sudo=""
	[ "$(id -u)" -eq 0 ] || sudo=sudo
	$sudo apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Headless and quiet: no display, no Wine debug channels, no Mono/Gecko install prompts, and no
# crash debugger (winedbg would add a second per crash; the exit code stays the same).
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="$PWD/$build_dir/wine-prefix"
mkdir -p "$WINEPREFIX"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

# Every Wine process keeps the Unix stderr of the process that started it, so one that lingers
# keeps a pipe open, and whoever reads that pipe (CTest, CI) waits. Hence Wine's own services are
# started with their output in a log file below, and at the end this prefix's server is stopped
# and anything else still running with this (private) prefix ends by its process id: Wine can
# leave a process behind that its server no longer knows, when a job kill cut its creation short.
stop_wine() {
	"$wineserver" -k >/dev/null 2>&1 || true
	timeout 20 "$wineserver" -w >/dev/null 2>&1 || true
	local environ pid
	for environ in /proc/[0-9]*/environ; do
		pid=${environ#/proc/}
		pid=${pid%/environ}
		[ "$pid" != $$ ] || continue
		case $(readlink "/proc/$pid/exe" 2>/dev/null) in /usr/lib/wine/*) ;; *) continue ;; esac
		if tr '\0' '\n' <"$environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
			echo "ending leftover Wine process $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
			kill -KILL "$pid" 2>/dev/null || true
		fi
	done
}
trap stop_wine EXIT

echo "== cross build ($build_dir) =="
configure=()
[ -f "$build_dir/CMakeCache.txt" ] || configure=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	-DVT_PLATFORM_ONLY=ON -DCMAKE_BUILD_TYPE=Release -DCMAKE_CROSSCOMPILING_EMULATOR="$wine")
cmake -S . -B "$build_dir" "${configure[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"

echo "== Wine prefix =="
# One server for the whole run: each test program then starts in a fraction of a second. (It
# refuses when one is running already for this prefix; that one serves as well.)
"$wineserver" -p 60 </dev/null >/dev/null 2>&1 || true
# Creates the prefix the first time (10-15 s), and starts its services. Its complaints on a
# 64-bit-only Wine (no syswow64 rundll32) are harmless: they stay in the log unless it fails.
boot=()
[ -f "$WINEPREFIX/system.reg" ] || boot=(--init)
"$wine" wineboot "${boot[@]}" </dev/null >"$build_dir/wineboot.log" 2>&1 || {
	cat "$build_dir/wineboot.log"
	exit 1
}

echo "== tests under Wine =="
log="$build_dir/windows-tests.log"
status=0
ctest --test-dir "$build_dir" --output-on-failure --no-tests=error -j"$(nproc)" </dev/null 2>&1 | tee "$log" ||
	status=$?

summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
if [ -n "$summary" ]; then
	failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
	total=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
else
	failed=1 total=1 # no summary: CTest itself failed
fi
[ "$status" -eq 0 ] && [ "$failed" -eq 0 ] || status=1
echo "windows: $((total - failed)) passed, $failed failed"
exit "$status"
