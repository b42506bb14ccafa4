#!/usr/bin/env bash
# Runs every libFuzzer target (fuzz/) for a share of the given minutes (default 10), after
# configuring and building build-fuzz with clang when needed. New corpus entries are kept in
# fuzz/corpus/<target>/; inputs that break something land in build-fuzz/fuzz/artifacts/. Prints,
# per target, the executions and libFuzzer's final coverage ("cov"), and exits non-zero when a
# target stopped on a finding.
#
#   scripts/fuzz.sh [minutes] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=${1:-10}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
	targets=(helper_output driver_request pilot_config recovery artwork helper_stdin)
fi

build=build-fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
	CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_FUZZ=ON -DVT_BUILD_BENCH=OFF
fi
cmake --build "$build" -j2 --target vt-fuzzers

seconds=$((minutes * 60 / ${#targets[@]}))
[ "$seconds" -ge 1 ] || seconds=1
logs="$build/fuzz/logs"
artifacts="$build/fuzz/artifacts"
mkdir -p "$logs" "$artifacts"
export QT_QPA_PLATFORM=offscreen

status=0
summary=()
for target in "${targets[@]}"; do
	args=(-max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 -detect_leaks=0 -print_final_stats=1
		-artifact_prefix="$artifacts/$target-")
	[ -f "fuzz/$target.dict" ] && args+=(-dict="fuzz/$target.dict")
	if [ -f "fuzz/$target.options" ]; then
		while read -r option; do
			[[ "$option" == -* ]] && args+=("$option")
		done <"fuzz/$target.options"
	fi
	mkdir -p "fuzz/corpus/$target"
	echo "== $target: ${seconds}s"
	result=0
	"$build/fuzz/${target}_fuzzer" "${args[@]}" "fuzz/corpus/$target" >"$logs/$target.log" 2>&1 || result=$?
	# The last status line ("#N DONE cov: ..." or the last "#N ... cov:" before a finding).
	line=$(grep -E '^#[0-9]+' "$logs/$target.log" | tail -n 1 || true)
	runs=$(grep -E '^stat::number_of_executed_units:' "$logs/$target.log" | awk '{print $2}' || true)
	[ -n "$runs" ] || runs=$(sed -nE 's/^#([0-9]+).*/\1/p' <<<"$line")
	cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
	entry=$(printf '%-16s executions %-9s cov %-6s' "$target" "${runs:-?}" "${cov:-?}")
	if [ "$result" -ne 0 ]; then
		status=1
		entry="$entry FINDING (exit $result), see $logs/$target.log"
	fi
	summary+=("$entry")
	echo "$entry"
done

echo "== summary (${minutes} min in all)"
printf '%s\n' "${summary[@]}"
exit "$status"
