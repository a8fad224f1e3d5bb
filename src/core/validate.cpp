/*
 * Checks a customer configuration file and collects its problems as issues instead of stopping at
 * the first one. validate_config goes through stages: the file must exist, parse as YAML, be a
 * mapping and build into a CustomerConfig; a failure at one of these returns at once, because the
 * later stages need its outcome. Once the record exists, the field checks run one after another
 * and append to the same ValidationResult, so the order of the checks is the order of the issues.
 * Path checks look at the disk, so the outcome depends on the machine and, for relative paths, on
 * the working directory.
 */
#include "core/validate.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "core/config_yaml.h"
#include "core/errors.h"
#include "core/text.h"

namespace core {
namespace {

namespace fs = std::filesystem;

// The pointer to member lets one loop in validate_config read a different string of the
// configuration for each entry.
struct RequiredField {
  const char* field;
  std::string CustomerConfig::*value;
  const char* message;
  const char* fix;
};

// The issues for empty fields appear in the order of this table. Only emptiness is tested through
// it; the form of the sender address and the state of the folder have their own checks later.
const RequiredField REQUIRED_FIELDS[] = {
    {"business_name", &CustomerConfig::business_name, "Business name is required for branding and reporting.",
     "Set business_name to your company name."},
    {"watch_folder", &CustomerConfig::watch_folder, "Watch folder must be set so the watchdog knows where to look.",
     "Set watch_folder to an existing directory path."},
    {"smtp_from_email", &CustomerConfig::smtp_from_email, "From email is needed to send invoice emails.",
     "Set smtp_from_email to a verified sender address."},
};

constexpr std::string_view STANDARD_COLUMNS[] = {"customer_name", "email",          "amount",
                                                 "due_date",      "invoice_number", "description"};
constexpr std::string_view EXPECTED_PLACEHOLDERS[] = {"AMOUNT",   "CUSTOMER_NAME", "DESCRIPTION",
                                                      "DUE_DATE", "INVOICE_DATE",  "INVOICE_NO"};

constexpr std::string_view EXAMPLE_SENDER = "invoices@yourcompany.com";

// The separator goes in front of an item whenever something was already written, so "AMOUNT" and
// "DUE_DATE" give "AMOUNT, DUE_DATE" and an empty list gives "".
std::string join(const std::vector<std::string_view>& items) {
  std::string out;
  for (std::string_view item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The last component of a path as written ("" for none), as Python's Path.name gives it.
std::string last_component(std::string_view path, PathFlavour flavour) {
  const auto parts = split_path_components(path, flavour);
  if (parts.empty()) return {};
  const std::string& last = parts.back();
  // A trailing backslash or colon matters only for the Windows flavour: "C:" is a drive there,
  // while a POSIX file may be called "C:" and keeps that name.
  if (last == "/" || last == "\\" ||
      (flavour == PathFlavour::WINDOWS && (last.ends_with('\\') || last.ends_with(':')))) {
    return {};  // a root or drive has no name
  }
  return last;
}

// Judges the spelling alone, without touching the disk. For Windows, "C:\data" is absolute, but
// "C:data" is not (no separator at index 2), and neither is "\data" (only one leading separator).
bool is_absolute(std::string_view path, PathFlavour flavour) {
  if (flavour == PathFlavour::POSIX) return path.starts_with('/');
  // The bounds test makes short input such as "C:" or "" come out as relative instead of reading
  // past the end.
  const auto sep = [&](std::size_t i) { return i < path.size() && (path[i] == '\\' || path[i] == '/'); };
  const bool drive =
      path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (drive) return sep(2);
  return sep(0) && sep(1);  // a share (\\server\share\...) or device path
}

// Uses the non-throwing status call, so a path that cannot be examined counts as missing. Links
// are followed: a link whose target is gone does not exist here. `status` hands the file type to
// callers that need it, sparing them a second query.
bool path_exists(const std::string& value, fs::file_status* status = nullptr) {
  std::error_code error;
  const fs::file_status found = fs::status(path_from_text(value), error);
  if (status != nullptr) *status = found;
  return fs::exists(found);
}

}  // namespace

std::string_view issue_level_text(IssueLevel level) {
  switch (level) {
    case IssueLevel::ERROR:
      return "error";
    case IssueLevel::WARNING:
      return "warning";
    case IssueLevel::INFO:
      return "info";
  }
  // Reached only by a value outside the enumeration. The switch has no default label, so compilers
  // can warn when a new level lacks its text.
  return "error";
}

// Returns copies: issues added afterwards do not appear in a vector obtained earlier.
std::vector<ValidationIssue> ValidationResult::errors() const {
  std::vector<ValidationIssue> out;
  std::copy_if(issues.begin(), issues.end(), std::back_inserter(out),
               [](const ValidationIssue& issue) { return issue.level == IssueLevel::ERROR; });
  return out;
}

std::vector<ValidationIssue> ValidationResult::warnings() const {
  std::vector<ValidationIssue> out;
  std::copy_if(issues.begin(), issues.end(), std::back_inserter(out),
               [](const ValidationIssue& issue) { return issue.level == IssueLevel::WARNING; });
  return out;
}

std::vector<ValidationIssue> ValidationResult::infos() const {
  std::vector<ValidationIssue> out;
  std::copy_if(issues.begin(), issues.end(), std::back_inserter(out),
               [](const ValidationIssue& issue) { return issue.level == IssueLevel::INFO; });
  return out;
}

// An empty list is valid, and warnings or infos do not change the answer.
bool ValidationResult::is_valid() const {
  return std::none_of(issues.begin(), issues.end(),
                      [](const ValidationIssue& issue) { return issue.level == IssueLevel::ERROR; });
}

void ValidationResult::add(IssueLevel level, std::string field, std::string message, std::string fix) {
  issues.push_back({level, std::move(field), std::move(message), std::move(fix)});
}

void check_path(const std::string& raw, const std::string& field, ValidationResult& result, bool must_exist,
                PathFlavour flavour) {
  if (raw.empty()) return;
  // The warning does not end the check: a missing relative path yields this warning and then the
  // error below. For "data/in" the suggested paths end in "in".
  if (!is_absolute(raw, flavour)) {
    const std::string name = last_component(raw, flavour);
    result.add(IssueLevel::WARNING, field,
               "Path is relative: '" + raw + "'. Relative paths may be ambiguous at runtime.",
               "Use an absolute path (for example, C:\\OskelData\\" + name + " on Windows or ~/OskelData/" + name +
                   " on macOS/Linux).");
  }
  if (!must_exist) return;
  // Filled by path_exists for the file test below. That test applies to watch_folder alone, since
  // template_path is expected to name a file.
  fs::file_status status;
  if (!path_exists(raw, &status)) {
    result.add(IssueLevel::ERROR, field, "Path does not exist: '" + raw + "'.",
               "Create the directory or update the path to point to an existing location.");
  } else if (field == "watch_folder" && fs::is_regular_file(status)) {
    result.add(IssueLevel::ERROR, field, "'" + raw + "' is a file, not a directory.",
               "Set watch_folder to a directory path, not a file path.");
  }
}

void check_placeholders(const CustomerConfig& config, ValidationResult& result) {
  fs::file_status status;
  // Returns without an issue, because a missing path is reported by check_path and there is no
  // text to search.
  if (!path_exists(config.template_path, &status) || !fs::is_regular_file(status)) return;
  const auto unreadable = [&] {
    result.add(IssueLevel::WARNING, "template_path",
               "Cannot read template file '" + config.template_path + "' for placeholder check.",
               "Ensure the file is a readable text file (DOCX or HTML).");
  };
  std::string text;
  // A template that cannot be read or is not UTF-8 costs only a warning, whereas the same failures
  // on the configuration file itself leave validate_config as exceptions.
  try {
    text = config_yaml::read_utf8_file(path_from_text(config.template_path));
  } catch (const fs::filesystem_error&) {
    unreadable();
    return;
  } catch (const TextDecodeError&) {  // a Word document usually
    unreadable();
    return;
  }
  const std::string file_name = last_component(config.template_path, NATIVE_PATH_FLAVOUR);
  for (const auto& [name, field] : config.placeholders.entries) {
    // The bare name is searched, without braces, so the spacing inside "{{ }}" does not matter.
    if (text.find(name) != std::string::npos) continue;
    result.add(IssueLevel::WARNING, "placeholders." + name,
               "Placeholder '{{ " + name + " }}' not found in template '" + file_name + "'.",
               "Add '{{ " + name + " }}' to the template, or remove it from the config placeholders.");
  }
  // The opposite direction: names the program expects but the configuration lacks. The template's
  // text plays no part here, and all such names share one issue.
  std::vector<std::string_view> undefined;
  for (std::string_view expected : EXPECTED_PLACEHOLDERS) {
    if (config.placeholders.find(expected) == nullptr) undefined.push_back(expected);
  }
  if (!undefined.empty()) {
    result.add(IssueLevel::INFO, "placeholders",
               "Expected placeholders not defined in config: " + join(undefined) + ".",
               "Consider adding them if your template uses them.");
  }
}

ValidationResult validate_config(const fs::path& path) {
  ValidationResult result;
  result.path = path.string();
  std::error_code error;
  if (!fs::exists(path, error)) {
    result.add(IssueLevel::ERROR, "(file)", "Config file not found: " + result.path,
               "Check the path and try again. Use an absolute path if possible.");
    return result;
  }
  // Compared with its case kept, so ".YAML" gets the warning too. The check then carries on, since
  // the content may still be good.
  const std::string extension(file_extension(path_text(path.filename())));
  if (extension != ".yaml" && extension != ".yml") {
    result.add(IssueLevel::WARNING, "(file)",
               "Config file has unexpected extension '" + extension + "'. Expected .yaml or .yml.",
               "Rename the file to end in .yaml or .yml.");
  }

  const std::string text = config_yaml::read_utf8_file(path);
  YAML::Node document;
  try {
    document = config_yaml::parse_yaml(text);
  } catch (const config_yaml::YamlSyntaxError& e) {
    result.add(IssueLevel::ERROR, "(file)", std::string("YAML parse error: ") + e.what(),
               "Fix the YAML syntax. Common issues: missing colons, inconsistent indentation.");
    return result;
  }
  if (!document.IsMap()) {
    result.add(IssueLevel::ERROR, "(file)",
               "YAML content is not a mapping (got " + config_yaml::kind_of(document) + ").",
               "Ensure the file starts with key: value pairs (not a list or scalar).");
    return result;
  }
  // result.config stays empty unless this succeeds, so callers must test it before use.
  try {
    result.config = config_yaml::build_customer_config(document, Environment::current());
  } catch (const SettingsValidationError& e) {
    result.add(IssueLevel::ERROR, "(parsing)", std::string("Cannot instantiate CustomerConfig: ") + e.what(),
               "Check for invalid field types (e.g., number where string is expected).");
    return result;
  }
  // Stays valid while checks add issues, because those grow only result.issues and never reassign
  // result.config.
  const CustomerConfig& config = *result.config;

  for (const auto& required : REQUIRED_FIELDS) {
    if ((config.*required.value).empty()) result.add(IssueLevel::ERROR, required.field, required.message, required.fix);
  }
  check_path(config.watch_folder, "watch_folder", result, true);
  check_path(config.template_path, "template_path", result, true);

  // A configuration without any column mapping is accepted silently; only a partial one is
  // questioned. With just email and amount mapped, the warning lists customer_name, due_date,
  // invoice_number and description.
  if (!config.columns.empty()) {
    std::vector<std::string_view> unmapped;
    for (std::string_view column : STANDARD_COLUMNS) {
      if (config.columns.find(column) == nullptr) unmapped.push_back(column);
    }
    if (!unmapped.empty()) {
      result.add(IssueLevel::WARNING, "columns", "Standard column(s) not mapped: " + join(unmapped) + ".",
                 "Add entries for: " + join(unmapped) + " \u2014 or confirm your spreadsheet doesn't use them.");
    }
    // Covers each configured column, standard or not. A reference made of white space counts as
    // empty.
    for (const auto& [name, reference] : config.columns.entries) {
      if (!is_python_blank(reference)) continue;
      result.add(IssueLevel::ERROR, "columns." + name, "Column '" + name + "' has empty reference.",
                 "Set columns." + name + " to a column letter (e.g., 'A') or index.");
    }
  }

  // A missing template was already reported by check_path, so the template checks are skipped
  // instead of repeating it.
  const bool template_exists = !config.template_path.empty() && path_exists(config.template_path);
  // With no placeholders configured the whole check is skipped, including its info about expected
  // names.
  if (template_exists && !config.placeholders.empty()) check_placeholders(config, result);
  if (template_exists) {
    const std::string name = last_component(config.template_path, NATIVE_PATH_FLAVOUR);
    // Lower-cased before comparing, so "Invoice.DOCX" is recognised.
    const std::string extension = ascii_lower(file_extension(name));
    if (extension != ".docx" && extension != ".html") {
      result.add(IssueLevel::INFO, "template_path",
                 "Template '" + name + "' has unknown extension '" + extension + "'.",
                 "Supported template formats: DOCX, HTML.");
    }
  }

  // An empty address was already reported as a required field. Beyond that only the presence of
  // "@" is tested.
  if (!config.smtp_from_email.empty() && config.smtp_from_email.find('@') == std::string::npos) {
    result.add(IssueLevel::ERROR, "smtp_from_email",
               "'" + config.smtp_from_email + "' does not look like a valid email address.",
               "Use an email address like '" + std::string(EXAMPLE_SENDER) + "'.");
  }
  // A plain name such as "invoices.csv" gets the warning, while an empty pattern is left alone.
  if (!config.file_pattern.empty() && config.file_pattern.find('*') == std::string::npos) {
    result.add(IssueLevel::WARNING, "file_pattern",
               "File pattern '" + config.file_pattern + "' doesn't look like a glob. Expected something like '*.xlsx'.",
               "Use a glob pattern: '*.xlsx', '*invoice*.csv', etc.");
  }
  return result;
}

}  // namespace core
