#!/usr/bin/env bash
# `oskel probe run` against the walk part of the whole-scan floor: the pruned `find` that stats every
# entry. The legacy probe walks the tree and reads only the newest data source and the newest template,
# so the walk is its floor.
#
# Timing: one warm-up of each command, then RUNS rounds (default 5) running them alternately; the median
# wall time of each, and the largest peak resident memory of the probe from /usr/bin/time.
#
# Usage: bench/probe_run.sh [small|medium|large ...]   (default: medium)
#   OSKEL_BUILD=DIR  the Release build folder holding oskel (default build)
#   RUNS=N           rounds per tree (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OSKEL_BUILD:-build}
runs=${RUNS:-5}
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(medium)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ ! -x $build/oskel ]]; then
  [[ $build == build ]] || { echo "no oskel in $build" >&2; exit 1; }
  cmake --preset release >/dev/null && cmake --build --preset release --target oskel >/dev/null
fi

source bench/walk_floor.sh

echo "| tree | entries | walk floor | probe run | probe run / walk | probe run peak memory |"
echo "| --- | ---: | ---: | ---: | ---: | ---: |"
for size in "${sizes[@]}"; do
  tree=bench/out/tree-$size
  [[ -d $tree ]] || python3 bench/make_tree.py --size "$size" --out "$tree" >&2
  root=$(cd "$tree" && pwd)
  rm -f "$work"/*.times "$work"/*.rss
  walk=(bash -c "$(walk_floor_command "$root") > /dev/null")
  probe=(env HOME="$work" OSKEL_DATA_DIR="$work/data" "$build/oskel" probe run --root "$root")
  for ((round = 0; round <= runs; ++round)); do  # round 0 is the warm-up
    measure walk "${walk[@]}"
    measure probe "${probe[@]}"
    if ((round == 0)); then rm -f "$work"/*.times "$work"/*.rss; fi
  done
  walk_time=$(median "$work/walk.times")
  probe_time=$(median "$work/probe.times")
  echo "| $size | $(find "$root" | wc -l) | $(ms "$walk_time") | $(ms "$probe_time") |" \
       "$(ratio "$probe_time" "$walk_time") | $(peak_mib "$work/probe.rss") MiB |"
done
