#!/usr/bin/env bash
# The tree's habits, checked: clang-format leaves every C++ file unchanged, and clang-tidy's agreed
# checks (.clang-tidy) find nothing in src/. Needs a configured build folder for its compile database.
# Usage: scripts/lint.sh [build-folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'fuzz/*.cpp')
echo "clang-format: ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

# Windows-only sources are not in this machine's compile database.
mapfile -t units < <(git ls-files -- 'src/*.cpp' | grep -v '_windows\.cpp$')
echo "clang-tidy: ${#units[@]} files"
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet 2> >(grep -v -E '^[0-9]+ warnings? generated\.$' >&2)
echo "lint: clean"
