// Windows: the helpers that need the system, through its own calls. No Python oracle runs here: the
// tests that ask one run in the Linux build.
#include <windows.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "core/text.h"
#include "support/test_support.h"

namespace testing_support {
namespace fs = std::filesystem;
namespace {

std::wstring wide(const std::string& utf8) { return core::path_from_text(utf8).native(); }

// One argument quoted as CommandLineToArgvW and the C runtime read it back.
std::wstring quoted(const std::wstring& argument) {
  // An empty argument needs quotes too, or it would vanish from the command line.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote. There, n of them become 2n + 1: one backslash
    // and a quote turn into three backslashes and the quote. Before other characters they stay as
    // they are.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// Reads until ReadFile fails or returns nothing, which happens once the last write handle of the
// pipe is closed.
std::string drain(HANDLE pipe) {
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

}  // namespace

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / ("oskel-test-" + std::to_string(random()));
    // create_directory returns false when the folder already exists, so a taken name leads to
    // another attempt; other errors throw.
    if (fs::create_directory(candidate)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void set_mtime(const fs::path& path, long long epoch_seconds) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder be opened, and FILE_FLAG_OPEN_REPARSE_POINT
  // opens a link itself instead of its target.
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot set the time of " + path.string());
  // FILETIME counts 100 ns steps from 1601, hence 10,000,000 per second and the distance to 1970
  // added. Times before 1970 work too: for -1 the unsigned wraparound cancels out, leaving the
  // distance less 10,000,000.
  const unsigned long long ticks = static_cast<unsigned long long>(epoch_seconds) * 10000000ULL + 116444736000000000ULL;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool set = SetFileTime(file, nullptr, &time, &time) != 0;
  // Closed before the check so that the throw does not leak the handle.
  CloseHandle(file);
  if (!set) throw std::runtime_error("cannot set the time of " + path.string());
}

CommandResult run_command(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env, const fs::path& cwd) {
  // The child's environment block: ours with the changes, sorted as Windows wants it.
  std::map<std::wstring, std::wstring> environment;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      // The search starts at 1 because Windows keeps entries whose names begin with "=":
      // "=C:=C:\work" gives the name "=C:" and the value "C:\work".
      const std::size_t equals = text.find(L'=', 1);
      if (equals != std::wstring::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [key, value] : env) {
    const std::string name = key == "HOME" ? "USERPROFILE" : key;  // where Windows programs look for home
    if (value == UNSET) {
      environment.erase(wide(name));
    } else {
      environment[wide(name)] = wide(value);
    }
  }
  std::wstring block;
  for (const auto& [name, value] : environment) block += name + L"=" + value + L'\0';
  // Each entry ends with a zero, and one more zero ends the block.
  block += L'\0';
  std::wstring command_line;
  for (const auto& argument : argv) command_line += (command_line.empty() ? L"" : L" ") + quoted(wide(argument));

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE in_read, in_write, out_read, out_write, err_read, err_write;
  if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0) ||
      !CreatePipe(&err_read, &err_write, &inherit, 0)) {
    throw std::runtime_error("pipe failed");
  }
  // All six handles were created inheritable. If the child inherited our end of its input, it
  // would never see that input end.
  for (HANDLE ours : {in_write, out_read, err_read}) SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write into the command line, so it gets the string's own buffer. With no
  // application name, the program is taken from the first argument.
  const bool started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                      CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(),
                                      cwd.empty() ? nullptr : cwd.c_str(), &startup, &process) != 0;
  // The child has its own copies by now. If ours stayed open, drain() would wait forever.
  for (HANDLE theirs : {in_read, out_write, err_write}) CloseHandle(theirs);
  CommandResult result;
  if (!started) {
    for (HANDLE ours : {in_write, out_read, err_read}) CloseHandle(ours);
    // The same code the POSIX version gives for a program it cannot run; here an unusable `cwd`
    // ends up as 127 too.
    result.exit_code = 127;
    return result;
  }
  // Input and both outputs move at the same time, two on threads and one here, so a child that
  // fills one pipe is not left waiting while we are busy with another.
  std::thread writer([&] {
    DWORD written = 0;
    if (!input.empty()) WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
    // Closing marks the end of the input, also when there is none to write.
    CloseHandle(in_write);
  });
  std::thread errors([&] { result.err = drain(err_read); });
  result.out = drain(out_read);
  // `result.err` belongs to the thread until this join, so it must not be read earlier.
  errors.join();
  writer.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  result.exit_code = static_cast<int>(code);
  // `in_write` is missing here because the writer thread has already closed it.
  for (HANDLE done : {out_read, err_read, process.hProcess, process.hThread}) CloseHandle(done);
  return result;
}

std::string python(const std::string&, const std::string&) {
  // ADD_FAILURE does not stop the test, so the caller goes on with an empty string.
  ADD_FAILURE() << "the Python oracles run in the Linux build only";
  return "";
}

// An empty value removes the variable on Windows; the C runtime's copy is the one the code reads.
void ScopedEnv::apply(const std::optional<std::string>& value) const {
  ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
  // run_command builds the child's environment from the process's own block, so the change has to
  // be there as well; nullptr removes the variable.
  SetEnvironmentVariableW(wide(name_).c_str(), value ? wide(*value).c_str() : nullptr);
}

}  // namespace testing_support
