#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that are missing.
# Usage: scripts/install-deps.sh build|test
set -euo pipefail

build_packages=(cmake ninja-build pkg-config g++ libcli11-dev libfmt-dev nlohmann-json3-dev libutf8proc-dev libyaml-cpp-dev
                libzip-dev libexpat1-dev libpugixml-dev libssl-dev libcurl4-openssl-dev
                libcairo2-dev libsecret-1-dev fonts-dejavu-core fonts-dejavu-extra)
test_packages=(libgtest-dev libgmock-dev python3 python3-openpyxl python3-dateutil python3-yaml chromium libcpp-httplib-dev openssl python3-aiosmtpd
               dbus-daemon gnome-keyring libsecret-tools
               clang-format clang-tidy poppler-utils)
# The browser tests run under Node; a Node from elsewhere (it bundles npm) is kept, else Debian's is installed.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then test_packages+=(nodejs npm); fi

wanted=("${build_packages[@]}")
if [[ "${1:-build}" == test ]]; then wanted+=("${test_packages[@]}"); fi

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "These packages are missing and this user cannot install them: ${missing[*]}" >&2
  exit 1
fi
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
