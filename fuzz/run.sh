#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each for the given number of seconds from its seed corpus, one after the other.
# Usage: fuzz/run.sh [seconds per target, default 600] [target ...]   targets: csv xlsx dates template config_yaml amount ingest smtp_reply oauth_reply
#
# Each input must keep within a budget, or libFuzzer stops and reports it like a crash:
#   FUZZ_RSS_LIMIT_MB  peak resident memory in MiB, and the largest single allocation (default 256)
#   FUZZ_TIMEOUT       seconds of one input (default 5)
# A failing input is saved as build-fuzz/artifacts-<target>/{crash,leak,oom,timeout}-<sha1>; replay it
# with build-fuzz/<target>_fuzz <file>. The script exits non-zero when any target found one.
# FUZZ_BUILD_DIR chooses another build folder than build-fuzz (for parallel checkouts).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(csv xlsx dates template config_yaml amount ingest smtp_reply oauth_reply)
rss_limit_mb=${FUZZ_RSS_LIMIT_MB:-256}
timeout=${FUZZ_TIMEOUT:-5}
build=${FUZZ_BUILD_DIR:-build-fuzz}
# AddressSanitizer keeps freed memory in quarantine (256 MiB by default), which would count against
# the memory budget although the reader gave it back.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]/%/_fuzz}"
failed=0
for target in "${targets[@]}"; do
  corpus=$build/corpus-$target
  artifacts=$build/artifacts-$target
  mkdir -p "$corpus" "$artifacts"
  stamp=$(mktemp)
  echo "== $target: ${seconds}s, budget ${rss_limit_mb} MiB and ${timeout} s per input"
  "$build/${target}_fuzz" "$corpus" "fuzz/seeds/$target" -max_total_time="$seconds" \
    -rss_limit_mb="$rss_limit_mb" -malloc_limit_mb="$rss_limit_mb" -timeout="$timeout" \
    -artifact_prefix="$artifacts/" -print_final_stats=1 2>&1 |
    grep -E 'stat::number_of_executed_units|stat::peak_rss|ERROR|SUMMARY|Done|Test unit written' || true
  found=$(find "$artifacts" -type f -newer "$stamp")
  rm -f "$stamp"
  if [[ -n $found ]]; then
    echo "== $target found inputs beyond its budget or crashing:" && echo "$found"
    failed=1
  fi
done
exit $failed
