/*
 * Builds the JSON envelope and findings the commands report with, writes them to standard output,
 * and words byte counts for people.
 */
#include "cli/output.h"

#include <cstdio>

#include <fmt/format.h>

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
  // Flushed at once, so the line is out before anything the caller does next.
  std::fflush(stdout);
}

// Divides by 1024 until the value fits its unit: 1572864 becomes 1536 KB, then 1.5, and prints as
// "1.5 MB".
std::string fmt_size(std::int64_t bytes) {
  auto value = static_cast<double>(bytes);
  for (const char* unit : {"B", "KB", "MB", "GB"}) {
    if (value < 1024) return fmt::format("{:.1f} {}", value, unit);
    value /= 1024;
  }
  return fmt::format("{:.1f} TB", value);
}

}  // namespace cli
