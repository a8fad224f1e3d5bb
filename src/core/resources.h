// The files that ship with the program (the "templates" folder), found beside an installed program,
// in the source tree of a build, or where OSKEL_RESOURCE_DIR says.
#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string_view>

namespace core {

// Where the shipped files are looked for, in this order; the first folder that holds "templates" wins.
struct ResourceSearch {
  std::optional<std::filesystem::path> override_dir;  // OSKEL_RESOURCE_DIR
  std::filesystem::path executable;                   // <prefix>/bin/<program> -> <prefix>/share/oskel
  std::filesystem::path source_dir;                   // the tree the program was built from
};

// The search of this process: its environment, its executable and its build's source tree.
ResourceSearch resource_search();

// The folder of the shipped files. Throws std::filesystem::filesystem_error when no candidate holds
// a "templates" folder.
std::filesystem::path find_resource_root(const ResourceSearch& search);

// The path of a shipped resource, addressed by path segments below the resource folder. A segment
// that is absolute or ".." throws std::invalid_argument: nothing outside the folder is addressable.
std::filesystem::path resource_path(std::initializer_list<std::string_view> parts);

template <typename... Parts>
std::filesystem::path package_resource_path(const Parts&... parts) {
  return resource_path({std::string_view(parts)...});
}

// The shipped "templates" folder, or something inside it when segments are given
// (default_templates_dir("invoices")).
template <typename... Parts>
std::filesystem::path default_templates_dir(const Parts&... parts) {
  return resource_path({std::string_view("templates"), std::string_view(parts)...});
}

// The packaged fonts: "assets/fonts" in the folder of the shipped files when it is there, else the
// copies the build made in its own tree (a program run from the build tree).
std::filesystem::path packaged_fonts_dir();

// The operator's folder of template overrides: "templates/user" under the current working folder,
// absolute.
std::filesystem::path user_templates_dir();

}  // namespace core
