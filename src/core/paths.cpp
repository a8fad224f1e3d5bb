#include "core/paths.h"

#include <map>
#include <optional>

#include "core/text.h"

namespace core {
namespace {

bool is_separator(char c, PathFlavour flavour) { return c == '/' || (flavour == PathFlavour::WINDOWS && c == '\\'); }

bool is_drive_letter(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Length of a Windows drive or UNC share prefix with its root separator ("C:\", "\\srv\share\").
std::size_t windows_anchor_length(std::string_view path) {
  const auto sep = [&](std::size_t i) { return i < path.size() && is_separator(path[i], PathFlavour::WINDOWS); };
  if (is_drive_letter(path)) return sep(2) ? 3 : 2;
  if (sep(0) && sep(1)) {
    std::size_t i = 2;
    while (i < path.size() && !sep(i)) ++i;  // server
    if (i >= path.size()) return path.size();
    ++i;
    while (i < path.size() && !sep(i)) ++i;  // share
    return sep(i) ? i + 1 : i;
  }
  return sep(0) ? 1 : 0;
}

// Percent-encodes every byte except letters, digits, "_.-~" and "/", as a file URI requires.
std::string quote_uri_path(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-' || c == '~' || c == '/';
    if (safe) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

// Link paths met while resolving, each with the path it resolved to, or nothing while it is being
// resolved (meeting it again then means a loop).
using SeenLinks = std::map<std::filesystem::path::string_type, std::optional<std::filesystem::path>>;

// Joins `rest` onto the resolved absolute `path` a component at a time, resolving every link as it
// is met, so that ".." after a link leaves the link's target and not the link (Python's realpath).
// A path that does not exist is taken as it is. On a link loop the rest is joined unresolved and
// the result is false.
bool join_resolved(std::filesystem::path& path, const std::filesystem::path& rest, SeenLinks& seen) {
  namespace fs = std::filesystem;
  if (rest.is_absolute()) path = rest.root_path();
  const fs::path relative = rest.relative_path();
  const std::vector<fs::path> parts(relative.begin(), relative.end());
  const auto join_unresolved = [&](std::size_t from) {
    for (std::size_t i = from; i < parts.size(); ++i) {
      if (!parts[i].empty()) path /= parts[i];
    }
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const fs::path& name = parts[i];
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      path = path.parent_path();
      continue;
    }
    fs::path next = path / name;
    std::error_code error;
    if (fs::symlink_status(next, error).type() != fs::file_type::symlink) {
      path = std::move(next);
      continue;
    }
    if (const auto found = seen.find(next.native()); found != seen.end()) {
      if (!found->second) {
        path = std::move(next);
        join_unresolved(i + 1);
        return false;
      }
      path = *found->second;
      continue;
    }
    const fs::path target = fs::read_symlink(next, error);
    if (error) {  // replaced by something else just now
      path = std::move(next);
      continue;
    }
    seen.emplace(next.native(), std::nullopt);
    if (!join_resolved(path, target, seen)) {
      join_unresolved(i + 1);
      return false;
    }
    seen[next.native()] = path;
  }
  return true;
}

}  // namespace

std::string expand_user(std::string_view path, std::string_view home, PathFlavour flavour) {
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() > 1 && !is_separator(path[1], flavour)) return std::string(path);
  std::string out(home);
  out.append(path.substr(1));
  return out;
}

std::vector<std::string> split_path_components(std::string_view path, PathFlavour flavour) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  if (flavour == PathFlavour::WINDOWS) {
    pos = windows_anchor_length(path);
    if (pos > 0) {
      std::string anchor(path.substr(0, pos));
      for (char& c : anchor) {
        if (c == '/') c = '\\';
      }
      parts.push_back(std::move(anchor));
    }
  } else if (!path.empty() && path[0] == '/') {
    parts.emplace_back("/");
    pos = 1;
  }
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator(path[end], flavour)) ++end;
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    pos = end + 1;
  }
  return parts;
}

std::string file_uri(std::string_view absolute_path, PathFlavour flavour) {
  if (flavour == PathFlavour::POSIX) {
    // Undecodable name bytes travel as surrogate escapes; the URI encodes the original bytes.
    return "file://" + quote_uri_path(bytes_from_text(absolute_path));
  }
  std::string slashed(absolute_path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (is_drive_letter(slashed)) {
    return "file:///" + slashed.substr(0, 2) + quote_uri_path(std::string_view(slashed).substr(2));
  }
  return "file:" + quote_uri_path(slashed);  // a UNC path keeps its two leading slashes as the authority
}

std::filesystem::path resolve_root(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  fs::path expanded = path_from_text(expand_user(path_text(root), path_text(home_folder())));
  if (expanded.empty()) expanded = ".";  // as Python reads an empty path
  std::error_code error;
  const fs::path absolute = fs::absolute(expanded, error);
  if (error) return expanded;
  fs::path resolved = absolute.root_path();
  SeenLinks seen;
  join_resolved(resolved, absolute, seen);
  return resolved.lexically_normal();
}

}  // namespace core
