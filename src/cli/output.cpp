#include "cli/output.h"

#include <cstdio>

namespace cli {

core::Json contract_envelope(const std::string& status, const core::Json& data, const core::Json& findings) {
  return core::Json{{"status", status}, {"data", data}, {"findings", findings}};
}

core::Json contract_finding(const std::string& code, const std::string& message, const std::string& detail,
                            const std::string& hint) {
  core::Json finding{{"code", code}, {"message", message}};
  if (!detail.empty()) finding["detail"] = detail;
  if (!hint.empty()) finding["hint"] = hint;
  return finding;
}

void print_json(const core::Json& payload) {
  const std::string text = core::encode_json(payload, core::JSON_SPACED);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace cli
