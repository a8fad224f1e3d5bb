/*
 * Detects installed business programs by platform: registry keys and known folders on Windows,
 * application bundles on macOS, names in the package folders on Linux. The entry point builds a
 * view of the live machine and passes it to a dispatcher, which picks one finder by system name.
 * On Windows, table paths first have their %NAME% references expanded, then are mapped onto the
 * host's root, and only then touch the disk. Company files are sought with a link-free tree walk
 * and a shell-style matcher. Nothing is kept between calls.
 */
#include "probe/installed_software.h"

#include <system_error>
#include <utility>

#include "core/text.h"
#include "probe/software_platform.h"
#include "probe/walk.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

// Relative on purpose: joining an absolute path to the root would discard the root.
constexpr std::array<std::string_view, 3> LINUX_APP_DIRS = {"usr/share/applications", "var/lib/flatpak/app",
                                                            "var/lib/snapd/snaps"};
// Kept in lower case because they are compared with lowered names; "account" also catches
// "Accounting".
constexpr std::array<std::string_view, 3> LINUX_APP_WORDS = {"invoice", "account", "quickbook"};

// A Windows path of the signature table as the host sees it.
fs::path host_path(const WindowsHost& host, const std::string& windows_path) {
  // An empty root means the paths belong to this machine and need no mapping.
  if (host.root.empty()) return core::path_from_text(windows_path);
  fs::path path = host.root;
  std::size_t start = 0;
  // With root /mnt/win, "C:\Program Files\Intuit" becomes /mnt/win/C/Program Files/Intuit. The
  // last part sets start to size + 1, which ends the loop; a trailing or doubled separator only
  // yields an empty part, which is skipped.
  while (start <= windows_path.size()) {
    std::size_t end = windows_path.find_first_of("\\/", start);
    if (end == std::string::npos) end = windows_path.size();
    std::string part = windows_path.substr(start, end - start);
    if (part.size() == 2 && part[1] == ':') part.pop_back();  // the drive "C:" is the folder "C"
    if (!part.empty()) path /= core::path_from_text(part);
    start = end + 1;
  }
  return path;
}

// The error-code overload turns a missing or unreadable path into false instead of an exception.
bool is_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// Calls `visit` with every entry under `top` (and the folder holding it), folders before their
// contents, entries in the platform's order. Links are neither followed nor reported; folders
// that cannot be listed are passed over.
template <typename Visit>
void walk_tree(const fs::path& top, Visit&& visit) {
  // An explicit stack stands in for recursion, so a deep tree cannot exhaust the call stack.
  std::vector<fs::path> pending{top};
  while (!pending.empty()) {
    const fs::path folder = std::move(pending.back());
    pending.pop_back();
    const FolderListing listing(folder);
    if (!listing.ok()) continue;
    std::vector<fs::path> subfolders;
    for (const auto& entry : listing.entries()) {
      // Skipping links before the folder test also keeps a link to a parent folder from causing an
      // endless walk.
      if (entry.link) continue;
      visit(folder, entry);
      if (entry.kind == EntryKind::FOLDER) subfolders.push_back(folder / entry.name);
    }
    // Pushed in reverse because the stack pops from the back: subfolders a, b go in as b, a, so a
    // and everything below it is walked before b.
    pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
  }
}

// Whether `c` (a code point) is in the set of a bracket expression `set` (without its brackets).
bool in_bracket_set(std::u32string_view set, char32_t c) {
  for (std::size_t i = 0; i < set.size(); ++i) {
    // A "-" forms a range only with a character on both sides, so in "a-c-" the last "-" is
    // matched literally. A reversed range such as "z-a" matches nothing.
    if (i + 2 < set.size() && set[i + 1] == U'-') {
      if (set[i] <= c && c <= set[i + 2]) return true;
      i += 2;
    } else if (set[i] == c) {
      return true;
    }
  }
  return false;
}

// Matching works on code points so that "?" consumes one whole accented letter, not one of its
// UTF-8 bytes.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  core::for_each_code_point(text, [&](std::uint32_t cp) { out.push_back(static_cast<char32_t>(cp)); });
  return out;
}

// Shell-style matching with backtracking over the last "*"; linear in practice for file names.
bool match_code_points(std::u32string_view name, std::u32string_view pattern) {
  std::size_t n = 0, p = 0;
  std::size_t star = std::u32string_view::npos, star_n = 0;
  while (n < name.size()) {
    bool step = false;
    if (p < pattern.size()) {
      const char32_t pc = pattern[p];
      if (pc == U'*') {
        // Remembers this star and first lets it match nothing. A later star overwrites it, since
        // earlier stars never need to be retried.
        star = p++;
        star_n = n;
        continue;
      }
      if (pc == U'?') {
        step = true;
        ++p;
      } else if (pc == U'[') {
        std::size_t close = p + 1;
        // A "]" directly after "[" or "[!" belongs to the set, so the search for the closing
        // bracket starts beyond it: "[]]" matches "]".
        if (close < pattern.size() && pattern[close] == U'!') ++close;
        if (close < pattern.size() && pattern[close] == U']') ++close;
        close = pattern.find(U']', close);
        if (close == std::u32string_view::npos) {
          step = name[n] == U'[';  // an unclosed bracket is a plain character
          if (step) ++p;
        } else {
          std::u32string_view set = pattern.substr(p + 1, close - p - 1);
          const bool negated = !set.empty() && set.front() == U'!';
          if (negated) set.remove_prefix(1);
          step = in_bracket_set(set, name[n]) != negated;
          if (step) p = close + 1;
        }
      } else {
        step = pc == name[n];
        if (step) ++p;
      }
    }
    if (step) {
      ++n;
    } else if (star != std::u32string_view::npos) {
      // Lets the last star swallow one more character and retries the rest. For "a.b.qbw" and
      // "*.qbw", the first dot matches but "b" is not "q", so the star grows until it covers
      // "a.b".
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // The name is used up, so the pattern matches only if nothing but stars was left.
  return p == pattern.size();
}

void add_mac_bundles(const fs::path& applications, std::string_view word, std::string_view name,
                     std::vector<core::InstalledSoftware>& found) {
  // The walk also enters bundles, so an application nested inside another is reported too when its
  // name contains `word`. The word is compared case-sensitively.
  walk_tree(applications, [&](const fs::path& folder, const ListedEntry& entry) {
    if (entry.text.find(word) == std::string::npos) return;
    if (core::file_extension(entry.text) != ".app") return;
    found.push_back({std::string(name), std::nullopt, folder / entry.name, std::nullopt});
  });
}

}  // namespace

// Results follow the table's order. Within a signature, order sets priority: the first existing
// folder becomes the install path, and earlier file patterns win. Company files are looked for
// only in the common folders, so file patterns without folders would find nothing.
const std::array<SoftwareSignature, 3> SOFTWARE_SIGNATURES = {{
    {"QuickBooks Desktop",
     {R"(SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\QBW.exe)", R"(SOFTWARE\Intuit\QuickBooks)",
      R"(SOFTWARE\WOW6432Node\Intuit\QuickBooks)"},
     {"*.qbw", "*.qba", "*.qbmd"},
     {R"(C:\Program Files\Intuit\QuickBooks)", R"(C:\Program Files (x86)\Intuit\QuickBooks)",
      R"(C:\Users\%USERNAME%\Documents\QuickBooks)"},
     {}},
    {"Microsoft Office", {R"(SOFTWARE\Microsoft\Office)"}, {}, {}, {"WINWORD.EXE", "EXCEL.EXE", "OUTLOOK.EXE"}},
    {"Adobe Acrobat", {R"(SOFTWARE\Adobe\Acrobat)"}, {}, {}, {}},
}};

// Replaces %NAME% with its value in one pass; inserted values are not expanded again. "%%" gives
// "%", an unknown name stays as written, and a "%" without a partner is copied with the rest of
// the text.
std::string expand_environment_references(std::string_view text, const EnvironmentLookup& environment) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '%') {
      out += text[at++];
      continue;
    }
    const std::size_t close = text.find('%', at + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    const std::string_view name = text.substr(at + 1, close - at - 1);
    if (name.empty()) {
      out += '%';
    } else if (auto value = environment ? environment(name) : std::nullopt) {
      out += *value;
    } else {
      out.append(text.substr(at, close - at + 1));
    }
    at = close + 1;
  }
  return out;
}

// Case-sensitive, and the pattern must cover the whole name; callers wanting otherwise lower both
// sides first.
bool fnmatch(std::string_view name, std::string_view pattern) {
  return match_code_points(code_points(name), code_points(pattern));
}

std::vector<fs::path> find_company_files(const std::vector<std::string_view>& dirs,
                                         const std::vector<std::string_view>& patterns, const WindowsHost& host) {
  std::vector<fs::path> found;
  // Patterns form the outer loop, so every match of the first pattern precedes those of the
  // second, whatever the folder. A file that fits two patterns is listed twice.
  for (const auto pattern : patterns) {
    const std::u32string lowered_pattern = code_points(core::lower(pattern));
    for (const auto dir : dirs) {
      const fs::path folder = host_path(host, expand_environment_references(dir, host.environment));
      if (!is_folder(folder)) continue;
      walk_tree(folder, [&](const fs::path& parent, const ListedEntry& entry) {
        if (entry.kind != EntryKind::FILE) return;
        if (match_code_points(code_points(core::lower(entry.text)), lowered_pattern)) {
          found.push_back(parent / entry.name);
        }
      });
    }
  }
  return found;
}

std::vector<core::InstalledSoftware> scan_windows_software(const WindowsHost& host, const core::Logger* logger) {
  std::vector<core::InstalledSoftware> found;
  for (const auto& signature : SOFTWARE_SIGNATURES) {
    bool registry_hit = false;
    for (const auto key : signature.windows_registry) {
      if (host.registry.subkeys(key).empty()) continue;
      registry_hit = true;
      if (logger) logger->debug("  Registry hit: " + std::string(key));
      break;
    }
    // Looked up even after a registry hit, because the registry check supplies no path. Either
    // sign alone is enough to report the program, so the install path may stay empty.
    std::optional<fs::path> install_path;
    for (const auto dir : signature.common_dirs) {
      const fs::path folder = host_path(host, expand_environment_references(dir, host.environment));
      if (!is_folder(folder)) continue;
      install_path = folder;
      if (logger) logger->debug("  Install dir: " + core::path_text(folder));
      break;
    }
    if (!registry_hit && !install_path) continue;
    core::InstalledSoftware software{std::string(signature.name), std::nullopt, install_path, std::nullopt};
    if (!signature.company_files.empty()) {
      // Searches all common folders, not just the install path found above, since data may lie in
      // the user's documents.
      const auto files = find_company_files(signature.common_dirs, signature.company_files, host);
      if (!files.empty()) {
        software.company_file_path = files.front();
        if (logger) logger->debug("  Company file: " + core::path_text(files.front()));
      }
    }
    found.push_back(std::move(software));
  }
  return found;
}

std::vector<core::InstalledSoftware> find_mac_apps(const fs::path& root) {
  std::vector<core::InstalledSoftware> found;
  const fs::path applications = root / "Applications";
  if (!is_folder(applications)) return found;
  // Each call walks the whole folder again, which groups the results by product.
  add_mac_bundles(applications, "QuickBooks", "QuickBooks", found);
  add_mac_bundles(applications, "Microsoft Excel", "Microsoft Excel", found);
  return found;
}

std::vector<core::InstalledSoftware> find_linux_apps(const fs::path& root) {
  std::vector<core::InstalledSoftware> found;
  for (const auto dir : LINUX_APP_DIRS) {
    const fs::path folder = root / dir;
    std::error_code error;
    // A missing folder is normal, as not every system has each package format; a folder that
    // exists but cannot be listed throws.
    if (!fs::exists(folder, error)) continue;
    fs::directory_iterator entries(folder, error);
    if (error) throw std::system_error(error, "Cannot list " + core::path_text(folder));
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
      const std::string name = core::path_text(entries->path().filename());
      const std::string lowered = core::lower(name);
      for (const auto word : LINUX_APP_WORDS) {
        if (lowered.find(word) == std::string::npos) continue;
        found.push_back({name, std::nullopt, entries->path(), std::nullopt});
        // One record per entry, even when its name contains several of the words.
        break;
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished; without this check a partial listing would pass for a complete one.
    if (error) throw std::system_error(error, "Cannot list " + core::path_text(folder));
  }
  return found;
}

// `host` matters only for "Windows" and `root` only for the other two. An unrecognised system
// gives an empty list, still logged with count 0.
std::vector<core::InstalledSoftware> scan_installed_software_on(std::string_view system, const WindowsHost& host,
                                                                const fs::path& root, const core::Logger* logger) {
  std::vector<core::InstalledSoftware> found;
  if (system == "Windows") {
    found = scan_windows_software(host, logger);
  } else if (system == "Darwin") {
    found = find_mac_apps(root);
  } else if (system == "Linux") {
    found = find_linux_apps(root);
  }
  if (logger) {
    logger->info("Software scan complete",
                 {{"count", static_cast<std::int64_t>(found.size())}, {"system", std::string(system)}});
  }
  return found;
}

std::vector<core::InstalledSoftware> scan_installed_software(const core::Logger* logger) {
  // The empty root makes the Windows paths apply to this machine as they stand.
  const WindowsHost host{platform::local_machine_registry(), platform::environment_variable, {}};
  return scan_installed_software_on(platform::system_name(), host, "/", logger);
}

}  // namespace probe
