#!/usr/bin/env bash
# The scan's start-up against the least any program costs: `oskel-scan --help` and a static "hello",
# each run RUNS times (default 200) by bench/start_up, alternating three rounds; prints each round.
# Usage: bench/start_up.sh   (OSKEL_BUILD=DIR: the Release build folder, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${OSKEL_BUILD:-build}
runs=${RUNS:-200}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <cstdio>\nint main() { std::puts("hello"); }\n' >"$work/hello.cpp"
c++ -O2 -static "$work/hello.cpp" -o "$work/hello"
for round in 1 2 3; do
  "$build/bench/start_up" "$runs" "$work/hello"
  "$build/bench/start_up" "$runs" "$build/oskel-scan" --help
done
