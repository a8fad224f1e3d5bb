// The handful of POSIX calls the tests use to set up their cases, given their Windows equivalents so
// the same test sources build for both. Only tests include this (through test_support.h).
#pragma once
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdlib>
#include <ctime>

#ifndef O_CLOEXEC
#define O_CLOEXEC _O_NOINHERIT
#endif

inline std::time_t timegm(std::tm* parts) { return _mkgmtime(parts); }
inline std::tm* gmtime_r(const std::time_t* moment, std::tm* parts) {
  return gmtime_s(parts, moment) == 0 ? parts : nullptr;
}
inline std::tm* localtime_r(const std::time_t* moment, std::tm* parts) {
  return localtime_s(parts, moment) == 0 ? parts : nullptr;
}
inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
// Nobody is the superuser here: the permission cases that need one are POSIX-only anyway.
inline unsigned geteuid() { return 1000; }
#endif
