/*
 * Locates the folder of shipped files and builds paths inside it. resource_search gathers the
 * candidates, and find_resource_root picks one by checking the disk for a templates folder.
 * resource_path repeats both steps on each call and caches nothing, so a changed environment
 * counts from the next call. packaged_fonts_dir walks the same candidates but tests them for
 * fonts, and finding none is no error there.
 */
#include "core/resources.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/platform.h"
#include "core/text.h"

namespace core {
namespace {

namespace fs = std::filesystem;

bool holds_templates(const fs::path& folder) {
  // With an error_code, a folder that is missing or can't be examined gives false instead of
  // throwing, so the search goes on.
  std::error_code error;
  return !folder.empty() && fs::is_directory(folder / "templates", error);
}

}  // namespace

ResourceSearch resource_search() {
  ResourceSearch search;
  if (const char* value = std::getenv("OSKEL_RESOURCE_DIR"); value != nullptr && *value != '\0') {
    search.override_dir = path_from_text(value);
  }
  search.executable = platform::executable_path();
  search.source_dir = OSKEL_SOURCE_DIR;
  return search;
}

fs::path find_resource_root(const ResourceSearch& search) {
  // An override that holds no templates is a mistake to report, not a reason to look elsewhere.
  if (search.override_dir) {
    if (holds_templates(*search.override_dir)) return *search.override_dir;
    throw fs::filesystem_error("OSKEL_RESOURCE_DIR holds no templates folder", *search.override_dir,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  // Drops the program's name and its folder: /usr/bin/oskel gives /usr/share/oskel. An empty
  // executable would give the relative share/oskel, hence the check below.
  fs::path installed = search.executable.parent_path().parent_path() / "share" / "oskel";
  if (!search.executable.empty() && holds_templates(installed)) return installed;
  if (holds_templates(search.source_dir)) return search.source_dir;
  throw fs::filesystem_error("cannot find the program's shipped templates", installed,
                             std::make_error_code(std::errc::no_such_file_or_directory));
}

fs::path resource_path(std::initializer_list<std::string_view> parts) {
  fs::path path = find_resource_root(resource_search());
  for (std::string_view part : parts) {
    const fs::path segment = path_from_text(part);
    // Checked component by component, so a ".." inside a longer segment such as "a/../b" is caught
    // too.
    for (const auto& component : segment) {
      if (component == "..") throw std::invalid_argument("resource path leaves its folder: " + std::string(part));
    }
    // Appending an absolute path with /= would replace the path built so far.
    if (segment.has_root_path()) throw std::invalid_argument("resource path is absolute: " + std::string(part));
    path /= segment;
  }
  return path;
}

fs::path packaged_fonts_dir() {
  const ResourceSearch search = resource_search();
  std::vector<fs::path> roots;
  if (search.override_dir) roots.push_back(*search.override_dir);
  if (!search.executable.empty()) roots.push_back(search.executable.parent_path().parent_path() / "share" / "oskel");
  roots.push_back(search.source_dir);
  std::error_code error;
  // Unlike in find_resource_root, an override without fonts is passed over.
  for (const fs::path& root : roots) {
    if (!root.empty() && fs::is_directory(root / "assets" / "fonts", error)) return root / "assets" / "fonts";
  }
  // Returned unchecked, so the folder may not exist.
  return fs::path(OSKEL_BINARY_DIR) / "assets" / "fonts";
}

fs::path user_templates_dir() { return fs::current_path() / "templates" / "user"; }

}  // namespace core
