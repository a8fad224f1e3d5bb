#include "core/platform.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "core/paths.h"
#include "core/text.h"

namespace core {

// USERPROFILE, as Python's Path.home() reads it (Windows sets it to the profile folder; a test or a
// script may point it elsewhere); the known-folder API's profile folder where it is unset.
std::filesystem::path home_folder() {
  if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return profile;
  wchar_t* folder = nullptr;
  std::filesystem::path profile(L"C:\\");
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &folder)) && folder != nullptr) {
    profile = folder;
  }
  CoTaskMemFree(folder);
  return profile;
}

namespace platform {
namespace {

std::wstring widen(const std::string& utf8) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), L'\0');
  if (size > 1) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), size);
  return out;
}

std::wstring quote_argument(const std::wstring& arg) { return L"\"" + arg + L"\""; }

void (*interrupt_action)() = nullptr;

// Windows calls this on a thread of its own; ending the process here gives it the same status as on
// the other systems.
BOOL WINAPI on_console_event(DWORD event) {
  if (interrupt_action != nullptr) interrupt_action();
  _exit(128 + (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM));
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::wstring command_line;
  for (const auto& arg : argv) command_line += (command_line.empty() ? L"" : L" ") + quote_argument(widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

std::vector<std::vector<std::string>> default_browser_commands() { return {}; }

bool shell_open(const std::string& url) {
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  return result > 32;
}

// Windows has no file-size limit signal: a write that does not fit already fails with an error.
void fail_writes_past_file_size_limit() {}

void keep_freed_heap() {}

void pin_local_time_zone() {}

void prefer_huge_pages(void*, std::size_t) {}

void end_process_on_interrupt(void (*on_interrupt)()) {
  interrupt_action = on_interrupt;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

// Windows keeps its devices in a namespace of their own, never in a folder of a drive: \\.\name, or
// \\?\ followed by anything but a drive or a share (\\?\GLOBALROOT\..., \\?\Volume{...}).
bool is_system_view_path(const std::filesystem::path& resolved, const std::filesystem::path&) {
  const std::wstring_view text = resolved.native();
  if (text.starts_with(L"\\\\.\\")) return true;
  if (!text.starts_with(L"\\\\?\\")) return false;
  const std::wstring_view rest = text.substr(4);
  const bool drive = rest.size() >= 2 && rest[1] == L':';
  return !drive && !rest.starts_with(L"UNC\\");
}

// Its devices are refused by name above; no file system of a drive is a view of the system.
bool is_system_view_file(int) { return false; }

std::optional<std::filesystem::path> environment_path(const char* name) {
  const wchar_t* value = _wgetenv(path_from_text(name).c_str());
  if (value == nullptr || *value == L'\0') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::vector<std::string>> utf8_arguments() {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> arguments;
  for (int i = 0; wide != nullptr && i < count; ++i) arguments.push_back(path_text(std::filesystem::path(wide[i])));
  LocalFree(static_cast<void*>(wide));
  return arguments;
}

namespace {
UINT console_code_page_before = 0;
void restore_console_code_page() { SetConsoleOutputCP(console_code_page_before); }
}  // namespace

void use_utf8_console() {
  // Lines end in a bare line feed, as on the other systems: the documents and --json output are the
  // same bytes everywhere, and consoles show either ending alike.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  console_code_page_before = GetConsoleOutputCP();
  if (console_code_page_before == 0 || console_code_page_before == CP_UTF8) return;  // no console, or already
  if (SetConsoleOutputCP(CP_UTF8)) std::atexit(restore_console_code_page);
}

// A console that takes the escape sequences of colours and of the progress line: Windows 10's console
// does once asked to. The NUL device, a pipe or a file is none, nor is an older console.
bool is_terminal(int fd) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
         SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

std::filesystem::path executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::filesystem::path(buffer.substr(0, length));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace platform
}  // namespace core
