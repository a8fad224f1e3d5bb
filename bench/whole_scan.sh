#!/usr/bin/env bash
# The whole scan against two floors, one table row per generated tree; on the medium tree also
# against the Python comparison script (bench/reference_profile.py).
#
# The floor F is what no scan of the tree can avoid, done with the usual tools:
#   - `find` with the scan's prunes, stat-ing every entry (size and time printed to /dev/null);
#   - reading every data source the scan profiles once (`cat` to /dev/null);
#   - inflating every member of every workbook among them with libzip (build/bench/inflate_floor).
# The lean floor L is the same work without the tools' overhead, by one small program of ours
# (build/bench/lean_floor): a plain walk with the same prunes, one read of every source, the zip
# members found by hand and inflated with zlib, and as many bytes written as the reports hold.
# The data-source list comes from one untimed scan's findings.json.
#
# Timing: one warm-up of each command, then RUNS rounds (default 5) running them alternately; the
# median wall time and the median CPU time (user + system) of each, and the largest peak resident
# memory from /usr/bin/time. Cells read "wall / CPU".
#
# Usage: bench/whole_scan.sh [small|medium|large ...]   (default: all three)
#   OSKEL_BUILD=DIR  the Release build folder holding oskel-scan, bench/inflate_floor and bench/lean_floor
#                    (default build)
#   RUNS=N           rounds per tree (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OSKEL_BUILD:-build}
runs=${RUNS:-5}
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(small medium large)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if [[ ! -x $build/oskel-scan || ! -x $build/bench/inflate_floor || ! -x $build/bench/lean_floor ]]; then
  [[ $build == build ]] || { echo "no oskel-scan, bench/inflate_floor or bench/lean_floor in $build" >&2; exit 1; }
  cmake --preset release >/dev/null &&
    cmake --build --preset release --target oskel-scan inflate_floor lean_floor >/dev/null
fi

source bench/walk_floor.sh

echo "| tree | entries | F | L | scan | scan / F | scan / L | scan peak memory | Python reference | Python / scan |"
echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
for size in "${sizes[@]}"; do
  tree=bench/out/tree-$size
  [[ -d $tree ]] || python3 bench/make_tree.py --size "$size" --out "$tree" >&2
  root=$(cd "$tree" && pwd)
  rm -f "$work"/*.times "$work"/*.rss "$work"/*.cpu
  scan=(env HOME="$work" OSKEL_DATA_DIR="$work/data" "$build/oskel-scan" --root "$root" --out-dir "$work/report"
        --no-open)

  # The data sources the scan profiles, as one untimed scan lists them.
  "${scan[@]}" >/dev/null 2>&1
  python3 - "$work/report/findings.json" "$work/sources" "$work/workbooks" <<'EOF'
import json, sys
paths = [item["path"] for item in json.load(open(sys.argv[1]))["data_sources"]]
open(sys.argv[2], "wb").write(b"".join(p.encode("utf-8", "surrogateescape") + b"\0" for p in paths))
open(sys.argv[3], "w").write("".join(p + "\n" for p in paths if p.lower().endswith(".xlsx")))
EOF
  {
    walk_floor_command "$root"
    echo '> /dev/null'
    printf 'xargs -0 cat -- < %q > /dev/null\n' "$work/sources"
    printf '%q --list %q > /dev/null\n' "$build/bench/inflate_floor" "$work/workbooks"
  } >"$work/floor.sh"
  lean=("$build/bench/lean_floor" "$root" "$work/sources" "$(du -sb "$work/report" | cut -f1)" "$work/lean.out")
  python=(/usr/bin/python3 bench/reference_profile.py "$root")

  measure floor bash "$work/floor.sh"
  measure lean "${lean[@]}"
  measure scan "${scan[@]}"
  [[ $size != medium ]] || measure python "${python[@]}"
  rm -f "$work"/*.times "$work"/*.rss "$work"/*.cpu
  for ((round = 0; round < runs; ++round)); do
    measure floor bash "$work/floor.sh"
    measure lean "${lean[@]}"
    measure scan "${scan[@]}"
    [[ $size != medium ]] || measure python "${python[@]}"
  done

  both() { echo "$(ms "$(median "$work/$1.times")") / $(ms "$(median "$work/$1.cpu")")"; }
  ratios() {
    echo "$(ratio "$(median "$work/scan.times")" "$(median "$work/$1.times")") /" \
         "$(ratio "$(median "$work/scan.cpu")" "$(median "$work/$1.cpu")")"
  }
  python_cells="| – | –"
  if [[ $size == medium ]]; then
    python_cells="| $(both python) | $(ratio "$(median "$work/python.times")" "$(median "$work/scan.times")")"
  fi
  echo "| $size | $(find "$root" | wc -l) | $(both floor) | $(both lean) | $(both scan) | $(ratios floor) |" \
       "$(ratios lean) | $(peak_mib "$work/scan.rss") MiB $python_cells |"
done
