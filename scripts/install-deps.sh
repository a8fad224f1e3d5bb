#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, only those that are missing.
# Usage: scripts/install-deps.sh build|test|windows
#   windows: the MinGW-w64 cross compiler and Wine, then the Windows build's libraries, built from
#            Debian's source packages into a cached prefix (scripts/build-windows-deps.sh).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

build_packages=(cmake ninja-build pkg-config g++ libcli11-dev libfmt-dev nlohmann-json3-dev libutf8proc-dev libyaml-cpp-dev
                libzip-dev libexpat1-dev libpugixml-dev libssl-dev libcurl4-openssl-dev
                libcairo2-dev libsecret-1-dev fonts-dejavu-core fonts-dejavu-extra)
test_packages=(libgtest-dev libgmock-dev python3 python3-openpyxl python3-dateutil python3-yaml chromium libcpp-httplib-dev openssl python3-aiosmtpd
               dbus-daemon gnome-keyring libsecret-tools
               clang-format clang-tidy poppler-utils)
# The browser tests run under Node; a Node from elsewhere (it bundles npm) is kept, else Debian's is installed.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then test_packages+=(nodejs npm); fi

windows_packages=(cmake ninja-build pkg-config dpkg-dev g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine64 python3 openssl)

case "${1:-build}" in
  build) wanted=("${build_packages[@]}") ;;
  test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
  windows) wanted=("${windows_packages[@]}") ;;
  *) echo "usage: $0 build|test|windows" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  as_root=(false)  # only a problem if something is missing
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "Installing: ${missing[*]}"
  if [[ "${as_root[*]}" == false ]]; then
    echo "These packages are missing and this user cannot install them: ${missing[*]}" >&2
    exit 1
  fi
  "${as_root[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [[ "${1:-build}" == windows ]]; then
  # apt-get source needs the archive's source index: add it beside the binary one when it is missing.
  if ! apt-cache showsrc expat 2>/dev/null | grep -q '^Package:'; then
    codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" \
      "Suites: $codename $codename-updates" "Components: main" \
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" "" \
      "Types: deb-src" "URIs: http://deb.debian.org/debian-security" "Suites: $codename-security" \
      "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" |
      "${as_root[@]}" tee /etc/apt/sources.list.d/oskel-debian-src.sources > /dev/null
    "${as_root[@]}" apt-get update -q
  fi
  "$here/build-windows-deps.sh"
fi
