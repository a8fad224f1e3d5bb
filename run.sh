#!/usr/bin/env bash
# Installs what is missing, builds, and runs the scan: ./run.sh [scan options]
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh build >&2
cmake --preset release >/dev/null
cmake --build --preset release --target oskel-scan oskel >/dev/null
exec ./build/oskel-scan "$@"
