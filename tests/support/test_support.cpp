// The helpers that are the same everywhere; test_support_posix.cpp and test_support_windows.cpp hold
// those that need the system's own calls.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/test_support.h"

namespace testing_support {
namespace fs = std::filesystem;

// An absolute argument would replace the data folder, as path's operator/ does.
fs::path fixture(const fs::path& relative) { return fs::path(OSKEL_TEST_DATA_DIR) / relative; }

void write_file(const fs::path& path, const std::string& content) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Binary mode keeps "\n" from becoming "\r\n" on Windows.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  // An empty file sets failbit on `buffer` here, yet str() still returns "".
  buffer << in.rdbuf();
  return buffer.str();
}

std::vector<fs::path> files_in(const fs::path& folder, const std::string& suffix) {
  std::vector<fs::path> found;
  std::error_code error;
  // With the error code a missing folder gives the end iterator, not an exception.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().filename().string().ends_with(suffix)) found.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives tests a stable list.
  std::sort(found.begin(), found.end());
  return found;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before apply(), since changing the environment may invalidate getenv's pointer. A
  // variable that was not set leaves `old_` empty, so the destructor removes it.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  apply(value);
}

ScopedEnv::~ScopedEnv() { apply(old_); }

std::string slashed(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '\\', '/');
#endif
  return path;
}

}  // namespace testing_support
