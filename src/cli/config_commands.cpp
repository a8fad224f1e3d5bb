/*
 * Drafts a customer configuration from a scan's findings document and writes it out as YAML. The
 * document is parsed, checked to be an unredacted findings document, and then read by separate
 * helpers that derive the watched folder and file pattern, the column map, the template and its
 * placeholders. Missing or mistyped JSON members count as absent, so a sparse document gives a
 * sparser draft instead of a failure. Logging and the environment are set up before drafting,
 * because the draft takes the business name and sender from the environment.
 */
#include "cli/config_commands.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "cli/console.h"
#include "cli/output.h"
#include "cli/probe_commands.h"
#include "cli/runtime.h"
#include "core/logger.h"
#include "core/text.h"
#include "core/validate.h"
#include "probe/cadence.h"
#include "processing/column_aliases.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Header names of the layout figures, which the invoice aliases do not cover.
struct LayoutAliases {
  std::string_view field;
  // Compared whole with a normalised header, so an alias has to be in lower case with blanks in
  // place of underscores and hyphens; one written "bill-rate" would never match.
  std::vector<std::string_view> aliases;
};
const LayoutAliases LAYOUT_ALIASES[] = {
    {"hours", {"hours", "hrs", "hours worked", "billable hours"}},
    {"hourly_rate", {"hourly rate", "rate", "rate/hr", "rate per hour", "bill rate"}},
    {"retainage_percent", {"retainage", "retainage %", "retainage percent", "retention %"}},
    {"tax_rate", {"tax rate", "tax %", "sales tax rate", "tax percent"}},
};

// Placeholder names of the invoice date, which is not a spreadsheet field.
constexpr std::string_view DATE_PLACEHOLDERS[] = {"date", "invoice date", "issue date", "bill date"};

// Reads a missing member and one that is not a string alike as empty text, so callers need only
// test for empty.
std::string text_of(const core::Json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// "A".."Z" for the first 26 columns, else the column's number counted from 1.
std::string column_letter(std::int64_t index) {
  // Indexes count from 0: 2 gives "C", 25 gives "Z" and 26 gives "27".
  if (index < 26) return std::string(1, static_cast<char>('A' + index));
  return std::to_string(index + 1);
}

// Gives headers and placeholder names one spelling to compare. Trimming comes after the
// replacement, so outer underscores and hyphens go too: "_Due-Date " becomes " due date " and then
// "due date". Text of blanks alone gives an empty string.
std::string normalised(std::string_view text) {
  std::string out = core::lower(text);
  for (char& c : out) {
    if (c == '_' || c == '-') c = ' ';
  }
  const auto first = out.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(" \t\r\n") - first + 1);
}

struct Column {
  // Position in the sheet counted from 0; it identifies the column in `taken` and gives its
  // letter.
  std::int64_t index = 0;
  std::string header;  // trimmed, lower-cased
  std::string type;
  bool empty = false;  // no data row has a value here
};

// The best sheet's columns as the findings list them, in column order.
std::vector<Column> findings_columns(const core::Json& findings) {
  std::vector<Column> columns;
  const auto found = findings.find("columns");
  if (found == findings.end() || !found->is_object()) return columns;
  for (const auto& [key, profile] : found->items()) {
    if (!profile.is_object()) continue;
    const auto index = profile.find("index");
    // Without an integer index the column cannot be given a letter, so it is left out.
    if (index == profile.end() || !index->is_number_integer()) continue;
    const auto filled = profile.find("non_empty_count");
    // Only a recorded count of 0 marks a column empty; a missing count leaves it usable.
    const bool empty = filled != profile.end() && filled->is_number_integer() && filled->get<std::int64_t>() == 0;
    columns.push_back(
        {index->get<std::int64_t>(), normalised(text_of(profile, "header")), text_of(profile, "detected_type"), empty});
  }
  // The mapping takes the leftmost match, and the order of the JSON members need not follow the
  // sheet.
  std::stable_sort(columns.begin(), columns.end(), [](const Column& a, const Column& b) { return a.index < b.index; });
  return columns;
}

// Each field takes the first free column one of its aliases names; e-mail, amount and due date then
// fall back on the column type, as the scan's classifier reads them.
core::TextMap column_map(const std::vector<Column>& columns) {
  core::TextMap map;
  // Columns already given to a field, so that no column serves two fields.
  std::set<std::int64_t> taken;
  // Maps the field to the leftmost free column that matches, or leaves it unmapped when none does.
  // Earlier calls have first choice, so the order of the passes below is the order of precedence.
  const auto take = [&](std::string_view field, const auto& matches) {
    for (const auto& column : columns) {
      if (taken.contains(column.index) || !matches(column)) continue;
      map.set(std::string(field), column_letter(column.index));
      taken.insert(column.index);
      return;
    }
  };
  // A mapped invoice number or due date must be filled in on every row; an empty column of either is
  // better left to the invoice counter and to today's date.
  const auto fillable = [](std::string_view field, const Column& c) {
    return !c.empty || (field != "invoice_number" && field != "due_date");
  };
  for (const auto& entry : processing::COLUMN_ALIASES) {
    take(entry.field, [&](const Column& c) {
      return processing::field_for_alias(c.header) == entry.field && fillable(entry.field, c);
    });
  }
  for (const auto& entry : LAYOUT_ALIASES) {
    take(entry.field, [&](const Column& c) {
      return std::find(entry.aliases.begin(), entry.aliases.end(), c.header) != entry.aliases.end();
    });
  }
  const auto contains_any = [](const std::string& header, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return header.find(w) != std::string::npos; });
  };
  // Types are consulted only after both alias passes, so a guess cannot take a column that a field
  // was given by name. A free number column headed "open balance", for example, becomes the amount
  // if no alias supplied one.
  if (map.find("email") == nullptr) take("email", [](const Column& c) { return c.type == "email"; });
  if (map.find("amount") == nullptr) {
    take("amount", [&](const Column& c) {
      return c.type == "number" && contains_any(c.header, {"amount", "total", "balance", "price", "charge"});
    });
  }
  if (map.find("due_date") == nullptr) {
    take("due_date", [](const Column& c) { return c.type == "date" && c.header.find("date") != std::string::npos; });
  }
  // Kept in the order ingestion lists its fields, so the file reads the same way every time.
  core::TextMap ordered;
  // Copying goes by the two alias tables, so a field listed in neither would be lost here; a new
  // fallback field must also appear in one of them.
  for (const auto& entry : processing::COLUMN_ALIASES) {
    if (const auto* letter = map.find(entry.field)) ordered.set(std::string(entry.field), *letter);
  }
  for (const auto& entry : LAYOUT_ALIASES) {
    if (const auto* letter = map.find(entry.field)) ordered.set(std::string(entry.field), *letter);
  }
  return ordered;
}

// The path of the first ranked invoice source, else of the first profiled source.
std::string top_invoice_source(const core::Json& findings) {
  const auto ranked = findings.find("ranked_sources");
  if (ranked != findings.end() && ranked->is_array()) {
    for (const auto& source : *ranked) {
      if (source.is_object() && text_of(source, "role") == "invoice") return text_of(source, "path");
    }
  }
  // Reached only when no ranked source has the invoice role; the first profile is then used
  // whatever its role.
  const auto profiles = findings.find("source_profiles");
  if (profiles != findings.end() && profiles->is_array() && !profiles->empty() && profiles->front().is_object()) {
    return text_of(profiles->front(), "path");
  }
  return {};
}

// "*invoice*.xlsx" from the source's family and extension: every file of the series matches.
std::string file_pattern(const fs::path& source) {
  std::string pattern = "*";
  // Each blank-separated word of the family is followed by its own star: the words "acme invoice"
  // with ".XLSX" give "*acme*invoice*.xlsx", and an empty family gives "*.xlsx".
  std::istringstream words(probe::template_family(source));
  for (std::string word; words >> word;) pattern += word + "*";
  return pattern + core::ascii_lower(core::file_extension(core::path_text(source.filename())));
}

// The template modified last; templates without a time keep their listed order.
std::string newest_template(const core::Json& findings) {
  const auto templates = findings.find("invoice_templates");
  if (templates == findings.end() || !templates->is_array()) return {};
  std::string newest_path;
  std::string newest_time;
  for (const auto& entry : *templates) {
    if (!entry.is_object()) continue;
    const std::string path = text_of(entry, "path");
    const std::string time = text_of(entry, "modified_at");
    // Times are compared as text, which matches their order in time only while they share one
    // format with the largest unit first. A missing time is empty and sorts lowest, and a tie
    // keeps the earlier entry: of "", "2024-03-01" and "2024-03-01" the second wins.
    if (!path.empty() && (newest_path.empty() || time > newest_time)) {
      newest_path = path;
      newest_time = time;
    }
  }
  return newest_path;
}

// Looks each name up in its normalised form but stores it as the template spells it. Invoice
// fields are tried before the date names, and a name that fits neither is left out of the map.
core::TextMap placeholder_map(const core::Json& findings) {
  core::TextMap map;
  const auto placeholders = findings.find("template_placeholders");
  if (placeholders == findings.end() || !placeholders->is_array()) return map;
  for (const auto& placeholder : *placeholders) {
    if (!placeholder.is_object()) continue;
    const std::string name = text_of(placeholder, "name");
    const std::string key = normalised(name);
    const std::string_view field = processing::field_for_alias(key);
    if (!field.empty()) {
      map.set(name, std::string(field));
    } else if (std::find(std::begin(DATE_PLACEHOLDERS), std::end(DATE_PLACEHOLDERS), key) !=
               std::end(DATE_PLACEHOLDERS)) {
      map.set(name, "date");
    }
  }
  return map;
}

core::Json read_findings(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // On some platforms a directory opens as a stream without error, so the stream's state alone
  // does not show that there is a file to read.
  if (!in || fs::is_directory(path)) {
    throw std::invalid_argument("cannot read the file");
  }
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = core::try_parse_json(text.str());
  // Valid JSON that is a list or a single value is refused too, since the lookups that follow go
  // by member name.
  if (!parsed || !parsed->is_object()) {
    throw std::invalid_argument("not a findings document (no JSON object)");
  }
  return *std::move(parsed);
}

}  // namespace

core::CustomerConfig draft_customer_config(const core::Json& findings) {
  // Tested before the schema, so a redacted document gets the message that names the right file to
  // use.
  const auto redacted = findings.find("redacted");
  if (redacted != findings.end() && redacted->is_boolean() && redacted->get<bool>()) {
    throw std::invalid_argument(
        "this is a redacted findings document: it holds no paths to build a configuration from. "
        "Use findings.json from the same report folder.");
  }
  if (text_of(findings, "schema") != "OskelProbeFindingsV2") {
    throw std::invalid_argument("not a findings document (schema OskelProbeFindingsV2 expected)");
  }
  core::CustomerConfig config;
  const core::Environment env = core::Environment::current();
  if (const auto name = env.find("OSKEL_NAME")) config.business_name = name->value;
  if (const auto sender = env.find("SMTP_FROM_EMAIL")) config.smtp_from_email = sender->value;
  const std::string source = top_invoice_source(findings);
  if (!source.empty()) {
    const fs::path source_path = core::path_from_text(source);
    config.watch_folder = core::path_text(source_path.parent_path());
    config.file_pattern = file_pattern(source_path);
  }
  // An empty map leaves the columns to be found from the headers when a file is processed.
  config.columns = column_map(findings_columns(findings));
  config.template_path = newest_template(findings);
  // Placeholder names mean something only together with a template, so without one the map stays
  // as it was.
  if (!config.template_path.empty()) config.placeholders = placeholder_map(findings);
  return config;
}

int config_build(const ConfigBuildCommand& command) {
  core::configure_logging(current_log_level());
  core::load_cli_env();
  const Console console;
  const Console errors(stderr);
  std::error_code error;
  // Checked before any other work, so a refused run leaves the existing file untouched. An error
  // while checking counts as "does not exist" and is left for the write to run into.
  if (fs::exists(command.out, error) && !command.force) {
    errors.line({{fmt::format("{} already exists; add --force to replace it.",
                              core::escape_control_characters(core::path_text(command.out))),
                  Style::RED}});
    return EXIT_SYSTEM_CONFIG;
  }
  core::CustomerConfig config;
  // Only unusable findings are answered here; other exceptions pass on to the caller.
  try {
    config = draft_customer_config(read_findings(command.findings));
  } catch (const std::invalid_argument& e) {
    errors.line({{fmt::format("{}: {}", core::escape_control_characters(core::path_text(command.findings)), e.what()),
                  Style::RED}});
    return EXIT_USER_DATA;
  }
  // A bare file name has an empty parent path, which cannot be created as a folder.
  if (command.out.has_parent_path()) fs::create_directories(command.out.parent_path());
  config.to_yaml(command.out);
  const std::string written = core::escape_control_characters(core::path_text(command.out));
  console.line({{"OK", Style::GREEN}, {" Configuration drafted in "}, {written, Style::YELLOW}});
  console.line();
  // Checks the file just written instead of the draft in memory, so the result speaks for what a
  // later reader will load. The file stays in place when errors are found, ready to be completed
  // by hand.
  const core::ValidationResult result = core::validate_config(command.out);
  print_validation(console, result, false);
  return result.is_valid() ? EXIT_SUCCESS : EXIT_PARTIAL_SUCCESS;
}

}  // namespace cli
