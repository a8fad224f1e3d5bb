// Path rules that differ by platform, written as pure functions with both flavours so each can
// be tested anywhere: home-folder expansion, splitting into components, file URIs.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace core {

enum class PathFlavour { POSIX, WINDOWS };

#ifdef _WIN32
inline constexpr PathFlavour NATIVE_PATH_FLAVOUR = PathFlavour::WINDOWS;
#else
inline constexpr PathFlavour NATIVE_PATH_FLAVOUR = PathFlavour::POSIX;
#endif

// Replaces a leading "~" (alone or before a separator) by `home`; other text is returned unchanged.
std::string expand_user(std::string_view path, std::string_view home, PathFlavour flavour = NATIVE_PATH_FLAVOUR);

// The path's components: on POSIX "/" separates; on Windows "\" and "/" both separate and a drive
// or share prefix with its root ("C:\", "\\server\share\") is one component. A leading root is its
// own component ("/" or "\"); empty components and "." are dropped, ".." is kept.
std::vector<std::string> split_path_components(std::string_view path, PathFlavour flavour = NATIVE_PATH_FLAVOUR);

// The file URI of an absolute path: "file://" + the path with every byte outside the URI's
// unreserved and path characters percent-encoded from UTF-8 (a blank is %20). On Windows the
// drive follows three slashes and backslashes become slashes (file:///C:/Users/...).
std::string file_uri(std::string_view absolute_path, PathFlavour flavour = NATIVE_PATH_FLAVOUR);

// The user's home folder (HOME, else the account database; USERPROFILE on Windows).
std::filesystem::path home_folder();

// Expands a leading "~" and makes the path absolute with every symbolic link on it resolved, as
// Python's Path.expanduser().resolve() does: an empty path is the current folder, a part that does
// not exist is taken as it is, a ".." after a link leaves the link's target, and a link loop ends
// the resolution with the rest of the path joined as it stands. Resolving the result again gives
// the result.
std::filesystem::path resolve_root(const std::filesystem::path& root);

}  // namespace core
