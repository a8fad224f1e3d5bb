/*
 * Answers the platform queries on POSIX systems, where there is no registry and the system name
 * and environment come from the C library.
 */
#include <sys/utsname.h>

#include <cstdlib>

#include "probe/software_platform.h"

namespace probe::platform {
namespace {

class NoRegistry : public RegistryReader {
 public:
  std::vector<std::string> subkeys(std::string_view) const override { return {}; }
};

}  // namespace

const RegistryReader& local_machine_registry() {
  static const NoRegistry registry;
  return registry;
}

std::string system_name() {
  struct utsname name {};
  if (uname(&name) != 0) return "";
  return name.sysname;
}

std::optional<std::string> environment_variable(std::string_view name) {
  // The view need not end in a null character, hence the temporary string.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace probe::platform
