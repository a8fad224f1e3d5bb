#!/usr/bin/env bash
# Installs what is missing, builds, and runs the scan: ./run.sh [scan options]
# The scan runs in the folder you called this from, so relative --root and --out-dir mean what you typed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install-deps.sh" build >&2

# Build quietly; on failure show the build's own output.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [[ ! -x $here/build/oskel-scan ]]; then echo "Building Oskel Scan (the first build takes a few minutes)..." >&2; fi
if ! (cd "$here" && cmake --preset release && cmake --build --preset release --target oskel-scan oskel) >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed (output above)." >&2
  exit 1
fi
rm -f "$log"
exec "$here/build/oskel-scan" "$@"
