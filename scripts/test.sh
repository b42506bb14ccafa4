#!/usr/bin/env bash
# Builds everything and runs every test: OBS Studio 32.1.2 from source (cached after the first
# run), a normal build, then the same suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# then every libFuzzer target for a few seconds on its seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
echo "== OBS Studio 32.1.2 =="
deps/obs-studio/build.sh >/dev/null

jobs=$(nproc)
run_suite() {
	local dir=$1
	shift
	cmake -S . -B "$dir" "$@"
	cmake --build "$dir" -j"$jobs"
	ctest --test-dir "$dir" --output-on-failure --no-tests=error -j"$jobs"
}

echo "== build and test =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== build and test with AddressSanitizer + UndefinedBehaviorSanitizer =="
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON -DVT_BUILD_BENCH=OFF

echo "== fuzz targets, a short run each (scripts/fuzz.sh runs them longer) =="
# libobs is never shut down inside a fuzz process, so leak checks at exit would report all of it.
unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_FUZZ=ON -DVT_BUILD_BENCH=OFF
cmake --build build-fuzz -j"$jobs" --target vt-fuzzers
ctest --test-dir build-fuzz -L fuzz --output-on-failure --no-tests=error

echo "== all tests passed =="
