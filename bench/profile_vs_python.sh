#!/usr/bin/env bash
# The whole scan against the Python comparison script over the medium tree's data sources.
# Usage: bench/profile_vs_python.sh   (needs hyperfine, python3-openpyxl and python3-dateutil)
set -euo pipefail
cd "$(dirname "$0")/.."
tree=bench/out/tree-medium
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
[[ -d $tree ]] || python3 bench/make_tree.py --size medium --out "$tree"
[[ -x build/oskel-scan ]] || { cmake --preset release >/dev/null && cmake --build --preset release --target oskel-scan >/dev/null; }
scan="env HOME=$work OSKEL_DATA_DIR=$work/data build/oskel-scan --root $tree --out-dir $work/report --no-open"
hyperfine --warmup 1 --runs 3 -n scan "$scan >/dev/null" -n python "/usr/bin/python3 bench/reference_profile.py $tree"
for command in "$scan" "/usr/bin/python3 bench/reference_profile.py $tree"; do
  read -ra words <<< "$command"
  /usr/bin/time -f "%M KiB peak: $command" "${words[@]}" >/dev/null
done
