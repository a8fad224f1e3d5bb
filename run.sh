#!/usr/bin/env bash
# Installs what is missing, builds, and runs the scan: ./run.sh [scan options]
# The scan runs in the folder you called this from, so relative --root and --out-dir mean what you typed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install-deps.sh" build >&2

# Build quietly; on failure show the build's own output. Only the two programs are built, so nothing that
# only the tests need has to be installed. A build folder that exists is not configured again: the build
# itself re-runs CMake when a CMakeLists.txt changed.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if [[ ! -x $here/build/oskel-scan ]]; then
  echo "Building Oskel Scan (the first build takes about 3.5 minutes on two cores)..." >&2
fi
build() {
  cd "$here"
  if [[ ! -f build/build.ninja ]]; then cmake --preset app; fi
  cmake --build build --target oskel-scan oskel
}
if ! (build) >"$log" 2>&1; then
  cat "$log" >&2
  echo "run.sh: the build failed (output above)." >&2
  exit 1
fi
rm -f "$log"
exec "$here/build/oskel-scan" "$@"
