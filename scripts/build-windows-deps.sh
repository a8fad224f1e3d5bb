#!/usr/bin/env bash
# Builds the third-party libraries of the Windows programs from Debian's own source packages with
# MinGW-w64, as static archives, into one prefix outside the checkout:
#   ${OSKEL_WINDOWS_DEPS:-$HOME/.cache/oskel/windows-deps}
# The prefix records which source versions and which recipe built it; a later run with the same ones
# does nothing, a change rebuilds the prefix from scratch. zlib is Debian's libz-mingw-w64-dev.
# Needs what `scripts/install-deps.sh windows` installs (it calls this script at its end).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
toolchain="$here/../cmake/mingw-w64-x86_64.cmake"
prefix="${OSKEL_WINDOWS_DEPS:-$HOME/.cache/oskel/windows-deps}"
triple=x86_64-w64-mingw32

# source package, then the CMake options that build it static, without its tools, tests or docs
packages=(expat libzip utf8proc fmtlib yaml-cpp pugixml nlohmann-json3 cli11 googletest)
declare -A options=(
  [expat]="-DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_EXAMPLES=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_FUZZERS=OFF"
  [libzip]="-DBUILD_SHARED_LIBS=OFF -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF -DZLIB_LIBRARY=/usr/$triple/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$triple/include"
  [utf8proc]="-DBUILD_SHARED_LIBS=OFF -DUTF8PROC_ENABLE_TESTING=OFF"
  [fmtlib]="-DFMT_TEST=OFF -DFMT_DOC=OFF"
  [yaml-cpp]="-DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF"
  [pugixml]="-DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF"
  [nlohmann-json3]="-DJSON_BuildTests=OFF -DJSON_Install=ON"
  [cli11]="-DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF -DCLI11_PRECOMPILED=OFF"
  [googletest]="-DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_force_shared_crt=OFF"
)

# What the prefix must have been built from: each package's version, this script and the toolchain.
wanted="$(for package in "${packages[@]}"; do
            printf '%s %s\n' "$package" "$(apt-cache showsrc "$package" | sed -n 's/^Version: //p' | sort -V | tail -1)"
          done
          sha256sum "$0" "$toolchain" | cut -d' ' -f1
          "$triple-g++-posix" -dumpfullversion)"
if [[ -f "$prefix/built-from.txt" ]] && [[ "$(cat "$prefix/built-from.txt")" == "$wanted" ]]; then
  echo "Windows libraries up to date in $prefix"
  exit 0
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/oskel-windows-deps.XXXXXX")"
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix"
jobs="$(nproc)"
for package in "${packages[@]}"; do
  echo "== $package"
  mkdir -p "$work/$package"
  # apt checks the files against the signed archive index; dpkg-source applies the Debian patches.
  (cd "$work/$package" && apt-get source -qq --download-only "$package" >/dev/null 2>&1 &&
     dpkg-source -x ./*.dsc source > extract.log 2>&1) || { cat "$work/$package/extract.log"; exit 1; }
  source_dir="$work/$package/source"
  # Some packages keep the library one folder down (expat: expat/CMakeLists.txt).
  [[ -f "$source_dir/CMakeLists.txt" ]] || source_dir="$(dirname "$(find "$source_dir" -maxdepth 2 -name CMakeLists.txt | head -1)")"
  # Debian's security fixes to expat 2.5 test XML_DTD's value, which the CMake build defines empty.
  [[ $package == expat ]] && sed -i 's/^#cmakedefine XML_DTD$/#cmakedefine XML_DTD 1/' "$source_dir/expat_config.h.cmake"
  # shellcheck disable=SC2086  # the options are words
  cmake -S "$source_dir" -B "$work/$package/build" -G Ninja --toolchain "$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
        ${options[$package]} > "$work/$package/configure.log" 2>&1 ||
    { cat "$work/$package/configure.log"; exit 1; }
  cmake --build "$work/$package/build" --parallel "$jobs" > "$work/$package/build.log" 2>&1 ||
    { tail -50 "$work/$package/build.log"; exit 1; }
  cmake --install "$work/$package/build" > /dev/null
done
printf '%s\n' "$wanted" > "$prefix/built-from.txt"
echo "Windows libraries built in $prefix"
