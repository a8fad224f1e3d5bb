#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the Release suite, the Windows
# build's suite under Wine, the same suite under the sanitizers, then the format and lint checks.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh test
# playwright-core for the browser tests, reinstalled only when its lock changed; npm's cache stays out of HOME.
if ! cmp -s tests/browser/package-lock.json tests/browser/node_modules/.installed-lock.json; then
  npm_config_cache=/tmp/oskel-npm-cache npm_config_update_notifier=false npm ci --no-audit --no-fund --prefix tests/browser
  cp tests/browser/package-lock.json tests/browser/node_modules/.installed-lock.json
fi
# Here a missing browser, Node or playwright-core fails the browser tests instead of skipping them.
export OSKEL_REQUIRE_BROWSER=1
cmake --preset release
cmake --build --preset release
ctest --preset release --parallel 2
# The Windows build of the scan, cross-built with MinGW-w64 and tested under Wine; its libraries are
# built once from Debian's sources and cached outside the checkout.
scripts/install-deps.sh windows
cmake --preset windows
cmake --build --preset windows
ctest --preset windows --parallel 2
# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
cmake --preset asan
cmake --build --preset asan
ctest --preset asan --parallel 2
# Formatting and the agreed clang-tidy checks.
scripts/lint.sh build
