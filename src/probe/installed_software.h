// Installed business software: QuickBooks, Office and Acrobat on Windows (registry keys and
// installation folders, plus a QuickBooks company file), QuickBooks and Excel bundles on macOS, and
// invoicing or accounting applications on Linux. Only names and folders are looked at; no file is
// opened.
#pragma once
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "core/models.h"

namespace probe {

struct SoftwareSignature {
  std::string_view name;
  std::vector<std::string_view> windows_registry;  // key paths under the local-machine hive
  std::vector<std::string_view> company_files;     // file-name patterns ("*.qbw")
  std::vector<std::string_view> common_dirs;       // installation folders; may hold %NAME% references
  std::vector<std::string_view> detect_exe;        // program file names (not used by detection)
};

extern const std::array<SoftwareSignature, 3> SOFTWARE_SIGNATURES;

// The subkey names of a key of the local-machine hive, by index; empty when the key cannot be
// opened (or there is no registry).
class RegistryReader {
 public:
  virtual ~RegistryReader() = default;
  virtual std::vector<std::string> subkeys(std::string_view key_path) const = 0;
};

// The value of an environment variable, or nothing.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// What the Windows signature scan reads of the machine. `root` is empty on Windows itself; a test
// gives a folder, and a Windows path "C:\A\B" is then looked for at root/C/A/B.
struct WindowsHost {
  const RegistryReader& registry;
  EnvironmentLookup environment;
  std::filesystem::path root;
};

// Replaces each %NAME% whose variable is set by its value; other text stays as it is ("%%" is "%").
std::string expand_environment_references(std::string_view text, const EnvironmentLookup& environment);

// Whether `name` matches the shell-style `pattern`: "*" any run of characters, "?" one character,
// "[...]" one character of a set ("[!...]" outside it, "a-z" ranges). Case-sensitive; callers
// lower-case both.
bool fnmatch(std::string_view name, std::string_view pattern);

// The files under the existing `dirs` (references expanded, walked recursively, unreadable folders
// and links skipped) whose lower-cased name matches a lower-cased pattern: every match of the first
// pattern, over all folders in order, before any of the second.
std::vector<std::filesystem::path> find_company_files(const std::vector<std::string_view>& dirs,
                                                      const std::vector<std::string_view>& patterns,
                                                      const WindowsHost& host);

// The Windows signature scan: a signature is found by its first registry key with subkeys, or by
// its first existing installation folder (which becomes install_path); a found signature with
// company-file patterns gets the first such file. Debug events "  Registry hit: {key}",
// "  Install dir: {folder}" and "  Company file: {path}" with a logger.
std::vector<core::InstalledSoftware> scan_windows_software(const WindowsHost& host,
                                                           const core::Logger* logger = nullptr);

// Bundles (".app") under root/Applications whose name holds "QuickBooks", then those holding
// "Microsoft Excel" (case-sensitive), nested bundles included, named "QuickBooks" or
// "Microsoft Excel". Links are not followed; unreadable folders are skipped.
std::vector<core::InstalledSoftware> find_mac_apps(const std::filesystem::path& root = "/");

// The direct entries of root/usr/share/applications, root/var/lib/flatpak/app and
// root/var/lib/snapd/snaps (those that exist, in that order; entries in the system's order) whose
// lower-cased name holds "invoice", "account" or "quickbook", each named after itself. A folder
// that exists but cannot be listed throws std::system_error.
std::vector<core::InstalledSoftware> find_linux_apps(const std::filesystem::path& root = "/");

// The scan for the platform named `system` ("Windows", "Darwin", "Linux"; any other gives none),
// with the info event "Software scan complete" (fields count and system) when a logger is given.
std::vector<core::InstalledSoftware> scan_installed_software_on(std::string_view system, const WindowsHost& host,
                                                                const std::filesystem::path& root,
                                                                const core::Logger* logger = nullptr);

// The scan of the running machine.
std::vector<core::InstalledSoftware> scan_installed_software(const core::Logger* logger = nullptr);

}  // namespace probe
