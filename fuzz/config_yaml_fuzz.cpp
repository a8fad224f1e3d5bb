// Reads arbitrary bytes as a customer configuration file, through the reader and the check. Whatever
// the input, both end in a record or a typed failure; a record read once is written and read back
// equal, and the check builds the same record from the same file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/config.h"
#include "core/errors.h"
#include "core/validate.h"

namespace {

namespace fs = std::filesystem;

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "config_yaml_fuzz: %s\n", what);
  std::abort();
}

const fs::path& folder() {
  static const fs::path made = [] {
    char name[] = "/tmp/config_yaml_fuzz.XXXXXX";
    require(mkdtemp(name) != nullptr, "mkdtemp failed");
    std::atexit([] { fs::remove_all(folder()); });
    return fs::path(name);
  }();
  return made;
}

void ignore_warning(const std::string&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = folder() / "customer_config.yaml";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(static_cast<bool>(out), "cannot write the input file");
  }
  std::optional<core::CustomerConfig> read;
  try {
    read = core::CustomerConfig::from_yaml(input, ignore_warning);
  } catch (const core::ConfigurationError&) {
  } catch (const core::TextDecodeError&) {}
  if (read) {
    const fs::path written = folder() / "written.yaml";
    read->to_yaml(written);
    require(core::CustomerConfig::from_yaml(written, ignore_warning) == *read, "a written record reads back different");
  }
  try {
    const core::ValidationResult result = core::validate_config(input);
    require(!result.issues.empty() || result.config.has_value(), "no issue and no record");
    if (read) require(result.config == read, "the check built another record than the reader");
  } catch (const core::TextDecodeError&) {
    require(!read, "the check failed to decode what the reader read");
  }
  return 0;
}
