#include "core/paths.h"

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
    return "file://" + quote_uri_path(path_from_text(absolute_path).native());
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
  std::error_code error;
  fs::path absolute = fs::absolute(expanded, error);
  if (error) return expanded;
  fs::path resolved = fs::weakly_canonical(absolute, error);
  return error ? absolute : resolved;
}

}  // namespace core
