/*
 * Looks up members of JSON documents for display, with a null value standing in for whatever is
 * absent.
 */
#include "probe/page_text.h"

#include <algorithm>

namespace probe {

const core::Json& page_member(const core::Json& object, const char* key) {
  // Static because the function returns a reference: the null it gives for absent members has to
  // outlive the call.
  static const core::Json missing;
  if (!object.is_object()) return missing;
  const auto found = object.find(key);
  return found == object.end() ? missing : *found;
}

std::string page_text(const core::Json& object, const char* key, std::string_view fallback) {
  const core::Json& value = page_member(object, key);
  return value.is_null() ? std::string(fallback) : core::python_str(value);
}

std::string with_blanks(std::string value) {
  std::replace(value.begin(), value.end(), '_', ' ');
  return value;
}

}  // namespace probe
