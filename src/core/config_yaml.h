// Internal to the core layer: reading customer configuration YAML, shared by the file reader and the
// configuration check.
#pragma once
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/config.h"

namespace core::config_yaml {

// YAML that does not parse, or uses what plain data does not allow (a tag that builds program
// objects, more than one document, a control character). The message is one line.
class YamlSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file's text, without a leading byte-order mark. A missing or unreadable file, or a folder,
// throws std::filesystem::filesystem_error; bytes that are not UTF-8 throw TextDecodeError.
std::string read_utf8_file(const std::filesystem::path& path);

// The document of `text`: a null node for an empty stream. Throws YamlSyntaxError.
YAML::Node parse_yaml(std::string_view text);

// What a node holds, for messages: "a mapping", "a list", "text", "a whole number", "null", ...
std::string kind_of(const YAML::Node& node);

// The record from a parsed mapping: each field from its key (the last one when a key repeats), else
// from the environment variable of the same name, else its default; other keys are ignored. Throws
// SettingsValidationError naming the field when a value has the wrong type or breaks a rule.
CustomerConfig build_customer_config(const YAML::Node& mapping, const Environment& env);

// The field names of CustomerConfig, in declaration order.
inline constexpr std::string_view FIELD_NAMES[] = {
    "business_name",         "watch_folder",         "file_pattern",         "smtp_from_email",
    "invoice_number_prefix", "invoice_number_width", "invoice_number_start", "columns",
    "template_path",         "template_dir",         "placeholders",         "layout"};

}  // namespace core::config_yaml
