# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the posix-threads flavour, which C++20's
# std::thread needs), against the libraries that scripts/build-windows-deps.sh builds from Debian's
# sources. Tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OSKEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSKEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSKEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OSKEL_MINGW_TRIPLE}-windres)

# The built libraries live outside the checkout, shared by every clone (see build-windows-deps.sh).
if(DEFINED ENV{OSKEL_WINDOWS_DEPS})
  set(OSKEL_WINDOWS_DEPS "$ENV{OSKEL_WINDOWS_DEPS}")
else()
  set(OSKEL_WINDOWS_DEPS "$ENV{HOME}/.cache/oskel/windows-deps")
endif()
set(CMAKE_FIND_ROOT_PATH "${OSKEL_WINDOWS_DEPS}" /usr/${OSKEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: one copied .exe must run with no DLL beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ENV{PKG_CONFIG_LIBDIR} "${OSKEL_WINDOWS_DEPS}/lib/pkgconfig:/usr/${OSKEL_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ZLIB_USE_STATIC_LIBS ON)

# Debian's wine64 keeps its loader out of PATH.
find_program(OSKEL_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(OSKEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSKEL_WINE})
endif()
