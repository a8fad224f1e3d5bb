#!/usr/bin/env bash
# Proves that a change to the scan kept its outputs: two oskel-scan programs (say, the previous build
# and this one) scan the same benchmark trees into the same report folder, one right after the other
# so that the ages counted from today agree, and the eleven report files and the console output must
# be the same byte for byte once the times of the run are masked. (An age in days can still differ when
# the clock passes a file's time of day between the two runs; run it again then.)
#
# Usage: bench/same_outputs.sh OLD_OSKEL_SCAN NEW_OSKEL_SCAN [small|medium|large ...]   (default: small medium)
#   A previous build, for example:  git worktree add /tmp/prev HEAD~1 && cmake -S /tmp/prev -B /tmp/prev/build
#   -G Ninja -DCMAKE_BUILD_TYPE=Release -DOSKEL_BUILD_TESTS=OFF && cmake --build /tmp/prev/build --target oskel-scan
set -euo pipefail
[[ $# -ge 2 ]] || { sed -n '2,9p' "$0" >&2; exit 2; }
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
cd "$(dirname "$0")/.."
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(small medium)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The run's own times: ISO date-times (with or without fraction and zone) and the generated-at lines of
# the pages. Dates alone stay, since they name the data.
mask() {
  /usr/bin/python3 - "$1" <<'EOF'
import pathlib, re, sys
stamp = re.compile(rb"\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:?\d{2})?")
for path in sorted(pathlib.Path(sys.argv[1]).rglob("*")):
    if path.is_file():
        path.write_bytes(stamp.sub(b"<time>", path.read_bytes()))
EOF
}

scan() {  # scan PROGRAM TREE WHERE
  mkdir -p "$3"
  env HOME="$work/home" OSKEL_DATA_DIR="$work/data" NO_COLOR=1 "$1" --root "$2" --out-dir "$work/report" --no-open \
    >"$3/stdout.txt" 2>"$3/stderr.txt" || echo "exit $?" >>"$3/stdout.txt"
  mv "$work/report" "$3/report"
  mask "$3"
}

status=0
for size in "${sizes[@]}"; do
  tree=bench/out/tree-$size
  [[ -d $tree ]] || /usr/bin/python3 bench/make_tree.py --size "$size" --out "$tree" >&2
  root=$(cd "$tree" && pwd)
  scan "$old" "$root" "$work/$size-old"
  scan "$new" "$root" "$work/$size-new"
  if diff -r "$work/$size-old" "$work/$size-new" >"$work/$size.diff"; then
    echo "$size: the same ($(find "$work/$size-new/report" -type f | wc -l) report files and the console output)"
  else
    echo "$size: DIFFERENT"
    head -40 "$work/$size.diff"
    status=1
  fi
done
exit $status
