// What software detection reads of the running system; software_platform_posix.cpp and
// software_platform_windows.cpp implement it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "probe/installed_software.h"

namespace probe::platform {

// The local-machine hive of the Windows registry; elsewhere a registry without keys.
const RegistryReader& local_machine_registry();

// The system's name as Python's platform.system() gives it: "Windows", "Darwin", "Linux", or what
// uname reports elsewhere.
std::string system_name();

// The value of an environment variable (its name matched ignoring case on Windows), or nothing.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace probe::platform
