// Helpers shared by the tests: scratch folders, fixtures, and running other programs (the oracles
// in /usr/bin/python3 and our own executables).
#pragma once
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/posix_shim.h"

namespace testing_support {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// tests/data/<relative>
std::filesystem::path fixture(const std::filesystem::path& relative);

// Creates the parent folders and writes `content` to `path`.
void write_file(const std::filesystem::path& path, const std::string& content = "");
std::string read_file(const std::filesystem::path& path);
// The entries of `folder` whose names end with `suffix`, sorted; none when the folder is missing.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder, const std::string& suffix = "");
// `path` with "/" between its parts, as the expected texts of the tests spell paths (on Windows the
// documents use "\\"; elsewhere this is the path as it is).
std::string slashed(std::string path);

// Sets the file's modification time (seconds since the epoch); links are not followed.
void set_mtime(const std::filesystem::path& path, long long epoch_seconds);

// Sets an environment variable (or removes it, for nullopt) and puts the old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) const;
  std::string name_;
  std::optional<std::string> old_;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// The value in run_command's `env` that removes a variable from the child's environment.
inline constexpr const char* UNSET = "\x01unset";

// Runs `argv` with `input` on standard input and the environment changes `env` (a value of UNSET
// removes the variable), capturing both output streams.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::map<std::string, std::string>& env = {}, const std::filesystem::path& cwd = {});

// Runs /usr/bin/python3 -c `code` with `input` on standard input; fails the test on a non-zero exit.
std::string python(const std::string& code, const std::string& input = "");

}  // namespace testing_support
