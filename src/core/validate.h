// The check of a customer configuration file: every problem found, as issues with a severity, the
// field concerned, a message and a suggested fix. The file is never changed.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/paths.h"

namespace core {

enum class IssueLevel { ERROR, WARNING, INFO };

// "error", "warning", "info".
std::string_view issue_level_text(IssueLevel level);

struct ValidationIssue {
  IssueLevel level = IssueLevel::ERROR;
  // The configuration field: a dotted path such as "columns.amount", or "(file)" and "(parsing)" for
  // problems of the whole file.
  std::string field;
  std::string message;
  std::string fix;  // may be empty
  bool operator==(const ValidationIssue&) const = default;
};

struct ValidationResult {
  std::string path;                      // as passed
  std::vector<ValidationIssue> issues;   // in the order found
  std::optional<CustomerConfig> config;  // the record, when the file could be read into one

  // The issues of one level, in order.
  std::vector<ValidationIssue> errors() const;
  std::vector<ValidationIssue> warnings() const;
  std::vector<ValidationIssue> infos() const;
  // True exactly when there is no error.
  bool is_valid() const;

  void add(IssueLevel level, std::string field, std::string message, std::string fix = {});
};

// Checks the customer configuration at `path`. Every problem of the file's content is an issue; a
// missing file is the one issue "(file)". Only reading failures escape: a path that names a folder or
// cannot be read throws std::filesystem::filesystem_error, bytes that are not UTF-8 throw
// TextDecodeError (core/errors.h), each with a one-line message naming the file. Fields the file
// leaves out take their environment variable or default, as CustomerConfig::from_yaml does.
ValidationResult validate_config(const std::filesystem::path& path);

// Adds the issues of one path field to `result`: a relative path (one that is not absolute under
// `flavour`; a leading "~" counts as relative) is a warning; with `must_exist`, a path that does not
// exist as written is an error, and so is a watch_folder that is a file. An empty value adds nothing.
void check_path(const std::string& raw, const std::string& field, ValidationResult& result, bool must_exist,
                PathFlavour flavour = NATIVE_PATH_FLAVOUR);

// Adds the placeholder issues of `config`'s template (which must exist as a regular file to be
// examined): each placeholder name the template's text lacks is a warning, and the expected
// placeholders the config does not define are one info.
void check_placeholders(const CustomerConfig& config, ValidationResult& result);

}  // namespace core
