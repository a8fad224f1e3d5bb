// `oskel support bundle` (a zip of redacted material for the support team) and `oskel pilot readiness`
// (the checklist a customer folder must pass before a pilot).
#pragma once
#include <string>
#include <vector>

#include "core/json.h"

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

// The members of a support bundle, in their order in the zip.
inline constexpr const char* BUNDLE_FINDINGS = "redacted-findings.json";
inline constexpr const char* BUNDLE_VERSION = "VERSION.txt";
inline constexpr const char* BUNDLE_MANIFEST = "manifest.json";
inline constexpr const char* SUPPORT_BUNDLE_SCHEMA = "OskelSupportBundleV1";

// One item of the pilot checklist.
struct ReadinessCheck {
  std::string code;   // "redacted_findings", "deployment_decision", "customer_config", "watch_folder",
                      // "output_folders", "mail_settings" or "smtp_health"
  std::string title;  // what people read
  bool ok = false;
  std::string detail;  // what was found
  std::string fix;     // what to do; empty when it passes
};

core::Json to_jsonable(const ReadinessCheck& check);

// The group as `oskel support bundle ...`.
class SupportGroup {
 public:
  explicit SupportGroup(CLI::App& parent);
  bool parsed() const;
  int run(const CLI::App& root) const;

 private:
  CLI::App* group_;
  CLI::App* bundle_;
  std::string probe_artifact_;
  std::string out_;
  bool force_ = false;
};

// The group as `oskel pilot readiness ...`.
class PilotGroup {
 public:
  explicit PilotGroup(CLI::App& parent);
  bool parsed() const;
  int run(const CLI::App& root) const;

 private:
  CLI::App* group_;
  CLI::App* readiness_;
  std::string root_;
  std::string probe_artifact_;
  bool json_ = false;
};

}  // namespace cli
