#include "probe/redaction.h"

#include <openssl/evp.h>

#include "core/text.h"

namespace probe {

std::string stable_hash(std::string_view value) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(value.data(), value.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 6; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0xF];
  }
  return out;
}

std::string redact_path(std::string_view path, core::PathFlavour flavour) {
  auto components = core::split_path_components(path, flavour);
  std::erase_if(components, [](const std::string& part) { return part == "/" || part == "\\"; });
  if (components.empty()) return "<path:empty>";
  std::string out;
  for (const auto& component : components) {
    if (!out.empty()) out += '/';
    out += "<path:" + stable_hash(core::lower(component)) + ">";
  }
  out += core::lower(core::file_extension(components.back()));
  return out;
}

std::string sheet_label(std::string_view sheet_name) { return "<sheet:" + stable_hash(core::lower(sheet_name)) + ">"; }

}  // namespace probe
