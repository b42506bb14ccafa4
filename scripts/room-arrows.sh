#!/usr/bin/env bash
# The include arrows between the folders ("rooms") of src/: "from -> to  N" for every
# `#include "to/..."` in a file of src/from/, counted by file. With --mermaid, the same arrows as a
# Mermaid graph (docs/architecture.md); with --cycles, only the pairs that include each other both
# ways, and a non-zero exit when there are any.
set -euo pipefail

src="$(cd "$(dirname "$0")/../src" && pwd)"
mode="${1:-}"

arrows="$(
	cd "$src"
	for file in */*.h */*.cpp; do
		from="${file%%/*}"
		sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z_]*\)\/.*/\1/p' "$file" |
			sort -u | while read -r to; do
			if [ "$to" != "$from" ]; then echo "$from $to"; fi
		done
	done | sort | uniq -c | awk '{ print $2 " -> " $3 "  " $1 }'
)"

case "$mode" in
--mermaid)
	echo "graph TD"
	echo "$arrows" | awk '{ printf "\t%s --> %s\n", $1, $3 }'
	;;
--cycles)
	cycles="$(echo "$arrows" | awk '{ seen[$1 " " $3] = 1 } END {
		for (pair in seen) { split(pair, p, " "); if (p[1] < p[2] && (p[2] " " p[1]) in seen) print p[1] " <-> " p[2] } }' |
		sort)"
	[ -z "$cycles" ] && exit 0
	echo "$cycles"
	exit 1
	;;
"")
	echo "$arrows"
	;;
*)
	echo "usage: $0 [--mermaid|--cycles]" >&2
	exit 2
	;;
esac
