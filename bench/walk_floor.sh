# Shared by the benchmark scripts (sourced, with $work set): the walk floor and the measuring helpers.

# The folder names the scan's walks prune (cloud-sync names included, as in a default scan).
prunes=(Box "Box Sync" BoxDrive Dropbox "Google Drive" GoogleDrive "iCloud Drive" iCloudDrive OneDrive
        "OneDrive - Business" "OneDrive - Personal" OneDriveCommercial .git .venv .cache "Program Files"
        "Program Files (x86)" tmp temp venv AppData Windows node_modules __pycache__)
name_tests=(-name '.*')
for name in "${prunes[@]}"; do name_tests+=(-o -name "$name"); done

# The shell command (without redirection) that walks `root` with the prunes, stat-ing every entry.
walk_floor_command() {
  printf '%q ' find "$1" -mindepth 1 -type d \( "${name_tests[@]}" \) -prune -o -printf '%s %T@ %p\n'
}

# Runs a command once; appends its wall seconds to $work/$label.times, its CPU seconds (user and
# system, children included) to $work/$label.cpu and its peak KiB to $work/$label.rss.
measure() {
  local label=$1
  shift
  local start=$EPOCHREALTIME
  /usr/bin/time -f '%M %U %S' -o "$work/rss.tmp" "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }' >>"$work/$label.times"
  awk '{ print $1 }' "$work/rss.tmp" >>"$work/$label.rss"
  awk '{ printf "%.2f\n", $2 + $3 }' "$work/rss.tmp" >>"$work/$label.cpu"
}

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
peak_mib() { sort -g "$1" | tail -1 | awk '{ printf "%.1f", $1 / 1024 }'; }
ms() { awk -v s="$1" 'BEGIN { printf "%.0f ms", s * 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f×", a / b }'; }
