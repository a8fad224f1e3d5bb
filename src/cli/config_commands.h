// `oskel config build`: a customer configuration drafted from a scan's findings document.
#pragma once
#include <filesystem>

#include "core/config.h"
#include "core/json.h"

namespace cli {

struct ConfigBuildCommand {
  std::filesystem::path findings;  // findings.json of a scan's report folder
  std::filesystem::path out;       // the configuration file to write
  bool force = false;              // replace an existing `out`
};

// The configuration the findings suggest: the column of each invoice field on the top invoice
// source's best sheet, that source's folder and file pattern, the newest template and the template
// placeholders that name invoice fields. Business name and sender come from the environment when set
// there (OSKEL_NAME, SMTP_FROM_EMAIL). Throws std::invalid_argument for a document that is not an
// unredacted findings document.
core::CustomerConfig draft_customer_config(const core::Json& findings);

// Writes the draft and prints its check. 0 when the draft has no errors, 3 when it was written with
// errors left to fill in, 1 for unusable findings, 2 when `out` exists without `force`.
int config_build(const ConfigBuildCommand& command);

}  // namespace cli
