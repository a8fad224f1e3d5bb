#!/usr/bin/env bash
# Times the whole scan against the floor on a generated home folder.
# The floor is `find` with the scan's prunes, printing the size and time of every entry (one stat
# each): the walk no scan can avoid.
# Usage: bench/scan_vs_floor.sh small|medium|large   (needs hyperfine and /usr/bin/time)
set -euo pipefail
cd "$(dirname "$0")/.."
size=${1:-medium}
tree=bench/out/tree-$size
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

[[ -d $tree ]] || python3 bench/make_tree.py --size "$size" --out "$tree"
[[ -x build/oskel-scan ]] || { cmake --preset release >/dev/null && cmake --build --preset release --target oskel-scan >/dev/null; }
root=$(cd "$tree" && pwd)

# The folder names both walks prune (cloud-sync names included, as in a default scan).
prunes=(Box "Box Sync" BoxDrive Dropbox "Google Drive" GoogleDrive "iCloud Drive" iCloudDrive OneDrive
        "OneDrive - Business" "OneDrive - Personal" OneDriveCommercial .git .venv .cache "Program Files"
        "Program Files (x86)" tmp temp venv AppData Windows node_modules __pycache__)
name_tests=(-name '.*')
for name in "${prunes[@]}"; do name_tests+=(-o -name "$name"); done
printf '%q ' find "$root" -mindepth 1 -type d \( "${name_tests[@]}" \) -prune -o -printf '%s %T@ %p\n' > "$work/floor.sh"
echo '> /dev/null' >> "$work/floor.sh"

scan="env HOME=$work OSKEL_DATA_DIR=$work/data build/oskel-scan --root $root --out-dir $work/report --no-open"
echo "tree: $tree ($(find "$root" | wc -l) entries)"
hyperfine --warmup 1 --runs 7 --export-markdown "$work/times.md" -n floor "bash $work/floor.sh" -n scan "$scan >/dev/null"
cat "$work/times.md"
for label in floor scan; do
  if [[ $label == floor ]]; then command=(bash "$work/floor.sh"); else read -ra command <<< "$scan"; fi
  rss=$(/usr/bin/time -v "${command[@]}" 2>&1 >/dev/null | awk -F: '/Maximum resident/ {gsub(/ /, "", $2); print $2}')
  echo "$label peak RSS: ${rss} KiB"
done
