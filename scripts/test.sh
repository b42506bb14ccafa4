#!/usr/bin/env bash
# Builds everything and runs every test: OBS Studio 32.1.2 from source (cached after the first
# run), a normal build, then the same suite under AddressSanitizer + UndefinedBehaviorSanitizer.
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

echo "== all tests passed =="
