/*
 * Answers the platform queries through the wide-character Windows API and compiles to nothing on
 * other systems. Text is UTF-8 on the caller's side, so names are widened before each call and
 * results narrowed after it.
 */
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>

#include "probe/software_platform.h"

namespace probe::platform {
namespace {

std::wstring widen(std::string_view utf8) {
  // The conversion call fails on a zero length, so empty text returns early.
  if (utf8.empty()) return {};
  // The first call only measures: "é" is two bytes but one wide character.
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
  return out;
}

class LocalMachineRegistry : public RegistryReader {
 public:
  // Subkey names by index, 0 upward, until listing fails; a key that cannot be opened has none.
  std::vector<std::string> subkeys(std::string_view key_path) const override {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(key_path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    for (DWORD index = 0;; ++index) {
      wchar_t name[256];  // the longest key name the registry allows is 255 characters
      // Reset for each key: the call takes the buffer size here and overwrites it with the name's
      // length.
      DWORD length = 256;
      if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      names.push_back(narrow(std::wstring_view(name, length)));
    }
    RegCloseKey(key);
    return names;
  }
};

}  // namespace

const RegistryReader& local_machine_registry() {
  static const LocalMachineRegistry registry;
  return registry;
}

std::string system_name() { return "Windows"; }

std::optional<std::string> environment_variable(std::string_view name) {
  const std::wstring wide_name = widen(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  // The measured size counts the terminator: "abc" gives 4, the second call returns 3, and the
  // resize drops the extra character.
  std::wstring value(size, L'\0');
  const DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(written);
  return narrow(value);
}

}  // namespace probe::platform
#endif
