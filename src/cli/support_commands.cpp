/*
 * Builds a zip of redacted findings for the support team, and checks whether a customer folder is
 * ready for an invoicing pilot. The bundle is put together and scanned in memory and reaches the
 * disk only when the scan finds nothing. The pilot command runs a fixed row of checks, each giving
 * one ReadinessCheck, and the results are printed or turned into JSON. Findings and configuration
 * loaded by earlier checks are handed to later ones, so their order matters, but a failed check
 * does not stop the rest. Both groups register their options when constructed and run after
 * parsing.
 */
#include "cli/support_commands.h"

#include <openssl/evp.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "cli/command_words.h"
#include "cli/console.h"
#include "cli/output.h"
#include "cli/smtp_commands.h"
#include "core/build_settings.h"
#include "core/datetime.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/validate.h"
#include "dispatch/smtp_health.h"
#include "dispatch/smtp_secrets.h"
#include "probe/assessment.h"
#include "probe/html_safety.h"
#include "probe/redaction.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* CONFIG_FILE_NAME = "customer_config.yaml";
constexpr const char* ASSESS_HINT = "Run 'oskel probe assess' and pass the redacted-findings.json it writes.";

// For text a person reads: control characters in a file name or message are escaped, so they
// cannot act on the terminal.
std::string shown(std::string_view text) { return core::escape_control_characters(text); }
std::string shown_path(const fs::path& path) { return shown(core::path_text(path)); }

// The fallback covers a missing key as well as a value that is not a string, so a number under
// "status" does not throw.
std::string text_of(const core::Json& object, const char* key, std::string_view fallback) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string(fallback);
}

// Several checks return early without touching ok, so they count on it starting out false.
ReadinessCheck item(std::string code, std::string title) {
  ReadinessCheck check;
  check.code = std::move(code);
  check.title = std::move(title);
  return check;
}

int refuse(std::string_view command, std::string_view message, int status) {
  std::fflush(stdout);
  fmt::print(stderr, "oskel {}: {}\n", command, message);
  return status;
}

// Two lower-case digits for each byte: 0x0a becomes "0a", not "a", so the 32 bytes of SHA-256
// always give 64 characters.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    throw core::OskelError("SHA-256 is not available");
  }
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// The zip of `members`, written beside `target` and renamed over it, so that a failed or interrupted
// write never leaves a partial bundle under the name.
void write_zip(const fs::path& target, const Members& members) {
  // A bare name such as out.zip has no parent path, so the current folder is used. The partial
  // file shares the target's folder, which keeps the rename within one file system.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::create_directories(folder);
  // The random suffix of eight hex digits makes it unlikely that two runs for the same target
  // write to one partial file.
  const fs::path partial =
      folder / fmt::format(".{}.{:08x}.partial", core::path_text(target.filename()), std::random_device{}());
  // Always throws, so the code after a call can assume success. The reason arrives as a string of
  // its own, which matters because zip_discard frees the archive that owns the text from
  // zip_strerror. Pass null when there is no open archive.
  const auto fail = [&](zip_t* archive, const std::string& reason) {
    if (archive != nullptr) zip_discard(archive);
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw core::OskelError("cannot write " + core::path_text(target) + ": " + reason);
  };
  int code = 0;
  zip_t* archive = zip_open(core::path_text(partial).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    // Without an archive to ask, the message has to come from the bare code; it is copied before
    // zip_error_fini releases it.
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::string reason = zip_error_strerror(&error);
    zip_error_fini(&error);
    fail(nullptr, reason);
  }
  for (const auto& [name, text] : members) {
    // The final 0 leaves ownership of the text with the caller. The library reads it as late as
    // zip_close, so the members must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(archive, text.data(), text.size(), 0);
    if (source == nullptr) fail(archive, zip_strerror(archive));
    // Once added, the source belongs to the archive and must not be freed here; after a failed add
    // it still belongs to this code.
    if (zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      fail(archive, zip_strerror(archive));
    }
  }
  // The data is written at this point, so a full disk shows up here. A failed close leaves the
  // archive open, which is why it is still passed on to be discarded.
  if (zip_close(archive) != 0) fail(archive, zip_strerror(archive));
  std::error_code renamed;
  // The archive is already closed, hence the null below. If the rename fails, the partial file is
  // removed and a previous bundle stays in place.
  fs::rename(partial, target, renamed);
  if (renamed) fail(nullptr, renamed.message());
}

// Describes the members it is given, so it is built before being added to them and does not list
// itself. Sizes and hashes are those of the uncompressed text.
core::Json bundle_manifest(const core::Json& findings, const Members& members) {
  core::Json listed = core::Json::array();
  for (const auto& [name, text] : members) {
    listed.push_back({{"file", name}, {"bytes", text.size()}, {"sha256", sha256_hex(text)}});
  }
  // The fixed "passed" holds for a written bundle, because support_bundle scans the members, this
  // manifest included, and writes nothing if the scan finds something.
  return {{"schema", SUPPORT_BUNDLE_SCHEMA},
          {"generated_at", core::to_iso(core::utc_now())},
          {"program_version", OSKEL_VERSION},
          {"findings_schema", text_of(findings, "schema", "")},
          {"findings_scanned_at", findings.value("scanned_at", core::Json(nullptr))},
          {"redacted", true},
          {"members", listed},
          {"customer_safety_check", "passed"}};
}

// What the customer safety check finds in the members, as "member: code (detail)" lines. The members
// are no pages, so no brand phrase is required of them; the unsafe terms and local paths are refused.
std::vector<std::string> unsafe_material(const Members& members) {
  std::vector<std::string> found;
  for (const auto& [name, text] : members) {
    for (const auto& finding : probe::scan_customer_html_text(text, {})) {
      found.push_back(finding.detail.empty() ? fmt::format("{}: {}", name, finding.code)
                                             : fmt::format("{}: {} ({})", name, finding.code, finding.detail));
    }
  }
  return found;
}

// Paths are checked first, then the findings are loaded and scanned, and writing comes last, so a
// refusal leaves an existing zip untouched. A path problem returns EXIT_SYSTEM_CONFIG; findings
// that cannot be used or sent return EXIT_USER_DATA.
int support_bundle(const fs::path& artifact, const fs::path& out, bool force) {
  constexpr std::string_view COMMAND = "support bundle";
  if (!fs::is_regular_file(artifact)) {
    return refuse(COMMAND, fmt::format("no findings file at {}. {}", shown_path(artifact), ASSESS_HINT),
                  EXIT_SYSTEM_CONFIG);
  }
  if (fs::exists(out) && !force) {
    return refuse(COMMAND, fmt::format("{} already exists; pass --force to replace it.", shown_path(out)),
                  EXIT_SYSTEM_CONFIG);
  }
  core::Json findings;
  try {
    findings = probe::load_redacted_probe_artifact(artifact);
  } catch (const core::ProbeArtifactError& e) {
    return refuse(COMMAND, fmt::format("{}: {} {}", shown_path(artifact), e.what(), ASSESS_HINT), EXIT_USER_DATA);
  } catch (const core::TextDecodeError& e) {
    return refuse(COMMAND, fmt::format("{}: {}", shown_path(artifact), e.what()), EXIT_USER_DATA);
  }
  // The findings are encoded afresh from the parsed JSON and not copied as bytes, so the zip
  // carries just what the loader accepted.
  Members members{{BUNDLE_FINDINGS, core::encode_json(findings)},
                  {BUNDLE_VERSION, fmt::format("oskel {}\n", OSKEL_VERSION)}};
  members.emplace_back(BUNDLE_MANIFEST, core::encode_json(bundle_manifest(findings, members)));
  if (const auto found = unsafe_material(members); !found.empty()) {
    std::string listed;
    for (const auto& line : found) listed += (listed.empty() ? "" : "; ") + line;
    return refuse(COMMAND, "the findings carry material that must not leave this computer: " + shown(listed),
                  EXIT_USER_DATA);
  }
  write_zip(out, members);
  const Console console;
  const std::string written = shown_path(out);
  console.line({{"OK", Style::GREEN}, {" Support bundle written to "}, {written, Style::YELLOW}});
  for (const auto& [name, text] : members) console.line({{fmt::format("   {:<24}{}", name, fmt_size(text.size()))}});
  return EXIT_SUCCESS;
}

// Whether a file can be created in `folder`: tried, not guessed from permission bits.
bool writable_folder(const fs::path& folder) {
  // A random name makes it unlikely that the trial opens, and then deletes, a file that was
  // already there.
  const fs::path trial = folder / fmt::format(".oskel-write-check.{:08x}", std::random_device{}());
  bool created = false;
  {
    // The block closes the file before it is removed, since Windows does not normally delete a
    // file that is still open.
    std::ofstream file(trial, std::ios::binary);
    created = file.is_open();
  }
  std::error_code ignored;
  // A failed removal does not change the answer, which is only about creating a file.
  if (created) fs::remove(trial, ignored);
  return created;
}

// "" when the folder exists and takes files, else what is wrong with it.
std::string folder_problem(const fs::path& folder) {
  // With an error code, a lookup that fails, for example below a folder this account may not
  // enter, reads as "does not exist" and does not throw.
  std::error_code error;
  if (!fs::is_directory(folder, error)) return shown_path(folder) + " does not exist";
  if (!writable_folder(folder)) return shown_path(folder) + " is not writable";
  return "";
}

// Sets findings only when loading succeeds; check_decision takes an empty value as nothing to
// decide on.
ReadinessCheck check_findings(const fs::path& artifact, std::optional<core::Json>& findings) {
  ReadinessCheck check = item("redacted_findings", "Redacted findings");
  // Set in advance for the failing returns and cleared on success, so the hint appears just when
  // the item fails.
  check.fix = ASSESS_HINT;
  if (!fs::is_regular_file(artifact)) {
    check.detail = "no findings file at " + shown_path(artifact);
    return check;
  }
  try {
    findings = probe::load_redacted_probe_artifact(artifact);
  } catch (const core::ProbeArtifactError& e) {
    check.detail = e.what();
    return check;
  } catch (const core::TextDecodeError& e) {
    check.detail = e.what();
    return check;
  }
  check.ok = true;
  check.detail = "loaded, redacted, scanned at " + shown(text_of(*findings, "scanned_at", "an unknown time"));
  check.fix.clear();
  return check;
}

ReadinessCheck check_decision(const std::optional<core::Json>& findings, const fs::path& artifact) {
  ReadinessCheck check = item("deployment_decision", "Deployment decision");
  if (!findings) {
    check.detail = "no findings to decide on";
    check.fix = ASSESS_HINT;
    return check;
  }
  const core::Json decision = probe::deployment_decision(*findings, artifact, artifact);
  // A decision without a readable status counts as blocked, so the item fails and does not pass by
  // default.
  const std::string status = text_of(decision, "status", "blocked");
  check.ok = status == "ready_for_dry_run";
  check.detail = status + ": " + text_of(decision, "reason", "");
  if (!check.ok) {
    // Joins the texts with one space and skips other types: ["A.", 5, "B."] gives "A. B.".
    for (const auto& action : decision.value("next_actions", core::Json::array())) {
      if (action.is_string()) check.fix += (check.fix.empty() ? "" : " ") + action.get<std::string>();
    }
  }
  return check;
}

ReadinessCheck check_config(const fs::path& root, std::optional<core::CustomerConfig>& config) {
  ReadinessCheck check = item("customer_config", "Customer configuration");
  const fs::path file = root / CONFIG_FILE_NAME;
  if (!fs::exists(file)) {
    check.detail = "no " + std::string(CONFIG_FILE_NAME) + " in " + shown_path(root);
    check.fix = "Build it with 'oskel config build <findings.json> --out " + shown_path(file) + "'.";
    return check;
  }
  core::ValidationResult result;
  try {
    // An unreadable file and a wrongly encoded one are caught apart because the user has to do
    // something different about each.
    result = core::validate_config(file);
  } catch (const std::filesystem::filesystem_error& e) {
    check.detail = e.what();
    check.fix = "Make " + shown_path(file) + " a readable file.";
    return check;
  } catch (const core::TextDecodeError& e) {
    check.detail = e.what();
    check.fix = "Save " + shown_path(file) + " as UTF-8.";
    return check;
  }
  // Handed on before the errors are looked at, so the watch-folder and mail checks can use it even
  // when this item fails. The returns above leave it unset.
  config = result.config;
  const auto errors = result.errors();
  // Warnings are counted but do not fail the item: 0 errors and 2 warnings pass with "(2
  // warning(s))".
  check.ok = errors.empty();
  if (check.ok) {
    check.detail = fmt::format("{} validates ({} warning(s))", shown_path(file), result.warnings().size());
    return check;
  }
  // Taking the first error is allowed here because an empty list has already returned.
  check.detail = fmt::format("{} error(s), first {}: {}", errors.size(), shown(errors.front().field),
                             shown(errors.front().message));
  check.fix = "Run 'oskel probe validate " + shown_path(file) + "' and fix the errors it lists.";
  return check;
}

ReadinessCheck check_watch_folder(const fs::path& root, const std::optional<core::CustomerConfig>& config,
                                  const core::PathSettings& paths) {
  ReadinessCheck check = item("watch_folder", "Watch folder");
  fs::path folder = paths.watch_folder;
  // The customer's folder wins over the one in the path settings. "~" is expanded first, and a
  // path still relative counts from the customer folder, not the current one: root /srv/a with
  // "inbox" gives /srv/a/inbox.
  if (config && !config->watch_folder.empty()) {
    folder = core::path_from_text(core::expand_user(config->watch_folder, core::path_text(core::home_folder())));
    if (folder.is_relative()) folder = root / folder;
  }
  const std::string problem = folder_problem(folder);
  check.ok = problem.empty();
  check.detail = check.ok ? shown_path(folder) + " exists and is writable" : problem;
  if (!check.ok) {
    check.fix = "Create " + shown_path(folder) +
                " and let this account write to it, or set watch_folder in the customer configuration.";
  }
  return check;
}

// Tries the three folders before answering, so that one run names all their problems and the user
// need not fix them one at a time.
ReadinessCheck check_output_folders(const core::PathSettings& paths) {
  ReadinessCheck check = item("output_folders", "Output folders");
  std::vector<std::string> problems;
  for (const fs::path* folder : {&paths.output_dir, &paths.archive_dir, &paths.error_dir}) {
    if (auto problem = folder_problem(*folder); !problem.empty()) problems.push_back(std::move(problem));
  }
  check.ok = problems.empty();
  if (check.ok) {
    check.detail = fmt::format("{}, {} and {} exist and are writable", shown_path(paths.output_dir),
                               shown_path(paths.archive_dir), shown_path(paths.error_dir));
    return check;
  }
  for (const auto& problem : problems) check.detail += (check.detail.empty() ? "" : "; ") + problem;
  check.fix =
      "Create the folders and let this account write to them, or point OSKEL_DATA_DIR (or OSKEL_OUTPUT_DIR, "
      "OSKEL_ARCHIVE_DIR, OSKEL_ERROR_DIR) at folders that exist.";
  return check;
}

// Collects the gaps instead of stopping at the first. It looks at whether values are present;
// whether they work is left to the recorded connection test in check_smtp_health.
ReadinessCheck check_mail_settings(const core::SMTPSettings& smtp, const std::optional<core::CustomerConfig>& config) {
  ReadinessCheck check = item("mail_settings", "Mail settings");
  std::vector<std::string> missing;
  if (smtp.host.empty()) missing.emplace_back("SMTP_HOST");
  if (smtp.username.empty()) missing.emplace_back("SMTP_USERNAME");
  // The sender may come from either place, but the customer configuration counts only if
  // check_config could load it.
  if (smtp.from_email.empty() && !(config && !config->smtp_from_email.empty())) {
    missing.emplace_back("SMTP_FROM_EMAIL (or smtp_from_email in the customer configuration)");
  }
  std::string credential;
  if (smtp.auth_method == "oauth2_device") {
    if (smtp.oauth_client_id.empty()) missing.emplace_back("SMTP_OAUTH_CLIENT_ID");
    credential = "OAuth sign-in";
  } else if (!smtp.username.empty()) {
    // The lookup needs a user name. Without one it is skipped and credential stays empty, which is
    // never shown because the missing name already fails the item.
    const auto source = dispatch::resolve_smtp_password(smtp.username, smtp.password, smtp.state_dir).source;
    if (source == "unset") missing.emplace_back("the SMTP password ('oskel smtp set-password')");
    credential = source == "keyring" ? "password in the keychain" : "password from SMTP_PASSWORD";
  }
  check.ok = missing.empty();
  if (check.ok) {
    check.detail = fmt::format("{} via {}:{}, {}", shown(smtp.username), shown(smtp.host), smtp.port, credential);
    return check;
  }
  check.detail = "missing ";
  for (std::size_t i = 0; i < missing.size(); ++i) check.detail += (i > 0 ? ", " : "") + missing[i];
  check.fix = "Set them in the environment or the .env file of the folder the commands run in.";
  return check;
}

// Judges the stored record and makes no connection. The first problem found is the one reported:
// an unreadable state, then the credential, then a test never run, then a failed one.
ReadinessCheck check_smtp_health(const core::SMTPSettings& smtp) {
  ReadinessCheck check = item("smtp_health", "SMTP health");
  const bool oauth = smtp.auth_method == "oauth2_device";
  const fs::path file = smtp_state_folder(smtp) / dispatch::STATE_FILENAME;
  dispatch::SMTPState state;
  try {
    state = smtp_health_state(smtp);
  } catch (const core::OskelError& e) {
    check.detail = e.what();
    check.fix = "Repair or remove " + shown_path(file) + ", then run 'oskel smtp test'.";
    return check;
  } catch (const core::InvalidValueError& e) {
    check.detail = e.what();
    check.fix = "Repair or remove " + shown_path(file) + ", then run 'oskel smtp test'.";
    return check;
  }
  const auto warning = dispatch::credential_warning(state, smtp.auth_method);
  // Severity "warning" lets the item pass and is added to its text at the end; any other severity
  // fails it.
  if (warning && warning->severity != "warning") {
    check.detail = warning->message;
    check.fix = oauth ? "Run 'oskel smtp login'." : "Run 'oskel smtp set-password' with the current password.";
    return check;
  }
  // Comes before last_test_ok, which says nothing until a test has run. The passing text below
  // also needs this time to be set.
  if (!state.last_test_at) {
    check.detail = "no connection test recorded";
    check.fix = "Run 'oskel smtp test'.";
    return check;
  }
  if (!state.last_test_ok) {
    check.detail = "the last connection test failed: " + state.last_error;
    check.fix = "Correct the mail settings and run 'oskel smtp test' until it passes.";
    return check;
  }
  check.ok = true;
  check.detail = (oauth ? std::string("token valid") : dispatch::status_label(state)) + "; last test passed " +
                 core::to_iso(*state.last_test_at);
  if (warning) check.detail += "; " + warning->message;
  return check;
}

// The order is part of the result: the first check fills findings for the second, and the third
// fills config for the watch-folder and mail checks. Settings are loaded before the first check,
// so a refused value throws and no checklist is made.
std::vector<ReadinessCheck> readiness_checks(const fs::path& root, const fs::path& artifact) {
  const core::AppSettings settings = load_command_settings();
  std::optional<core::Json> findings;
  std::optional<core::CustomerConfig> config;
  std::vector<ReadinessCheck> checks;
  checks.push_back(check_findings(artifact, findings));
  checks.push_back(check_decision(findings, artifact));
  checks.push_back(check_config(root, config));
  checks.push_back(check_watch_folder(root, config, settings.paths));
  checks.push_back(check_output_folders(settings.paths));
  checks.push_back(check_mail_settings(settings.smtp, config));
  checks.push_back(check_smtp_health(settings.smtp));
  return checks;
}

// The caller passes in the number of failed checks; it is not recounted here, so it has to match
// the list.
void print_checks(const std::vector<ReadinessCheck>& checks, std::size_t failing) {
  const Console console;
  console.line({{"Oskel Pilot Readiness", Style::BOLD_CYAN}});
  for (const auto& check : checks) {
    // Padding the title to 24 columns makes the details line up.
    const std::string title = fmt::format("  {:<24}", check.title);
    console.line(
        {{"   "}, {check.ok ? "PASS" : "FAIL", check.ok ? Style::GREEN : Style::RED}, {title}, {check.detail}});
    if (!check.ok) console.line({{"         -> " + check.fix, Style::DIM}});
  }
  console.line();
  if (failing == 0) {
    console.line({{"Ready for a pilot.", Style::BOLD_GREEN}});
  } else {
    console.line({{fmt::format("Not ready for a pilot: {} item(s) to fix.", failing), Style::BOLD_RED}});
  }
}

// One count drives the summary, the envelope and the exit status: with 2 of the checks failing,
// "ready" is false, the envelope says "not_ready" with 2 findings, and EXIT_USER_DATA is returned.
// A root that is no folder is refused before that, without JSON.
int pilot_readiness(const fs::path& root, const fs::path& artifact, bool json) {
  std::error_code error;
  if (!fs::is_directory(root, error)) {
    return refuse("pilot readiness", "--root " + shown_path(root) + " is not a folder.", EXIT_SYSTEM_CONFIG);
  }
  const auto checks = readiness_checks(root, artifact);
  std::size_t failing = 0;
  core::Json listed = core::Json::array();
  core::Json findings = core::Json::array();
  for (const auto& check : checks) {
    // Passed checks are listed too, while the findings hold just the failed ones.
    listed.push_back(to_jsonable(check));
    if (check.ok) continue;
    ++failing;
    findings.push_back(contract_finding(check.code, check.title + ": " + check.detail, "", check.fix));
  }
  if (json) {
    const core::Json data{{"ready", failing == 0},
                          {"root", core::path_text(root)},
                          {"probe_artifact", core::path_text(artifact)},
                          {"checks", listed}};
    print_json(contract_envelope(failing == 0 ? "ok" : "not_ready", data, findings));
  } else {
    print_checks(checks, failing);
  }
  return failing == 0 ? EXIT_SUCCESS : EXIT_USER_DATA;
}

// The chosen command of a group of one, or the exit status for a command line without one.
const CLI::App* chosen_command(const CLI::App& group, const CLI::App& root, const std::string& path, int& status) {
  // The status is written only when null is returned, so a caller returns it in that case and
  // ignores it otherwise. With a single command in the group, callers need to know that it was
  // chosen, not which one it was.
  const auto chosen = group.get_subcommands();
  if (chosen.empty()) {
    status = unknown_words(group.remaining(), path);
    return nullptr;
  }
  // Words nothing has taken stop the run, even though a valid command was found.
  if (const auto extras = root.remaining(true); !extras.empty()) {
    status = unknown_words(extras, path + " " + chosen.front()->get_name(), true);
    return nullptr;
  }
  return chosen.front();
}

}  // namespace

// A passed check keeps its empty fix, so each entry has the same five keys.
core::Json to_jsonable(const ReadinessCheck& check) {
  return {{"code", check.code}, {"title", check.title}, {"ok", check.ok}, {"detail", check.detail}, {"fix", check.fix}};
}

SupportGroup::SupportGroup(CLI::App& parent)
    : group_(parent.add_subcommand("support", "Material for the support team.")),
      bundle_(group_->add_subcommand("bundle", "Write a zip of redacted findings for the support team.")) {
  accept_unknown_commands(*group_);
  // The parser stores into the bound members during parsing, so this object must not be moved or
  // destroyed before then.
  bundle_->add_option("--probe-artifact", probe_artifact_, "Redacted findings (redacted-findings.json) to bundle.")
      ->required()
      ->option_text("FILE");
  bundle_->add_option("--out", out_, "The zip to write.")->required()->option_text("ZIP");
  // The flag takes no value, so "--force=false" is an error and is not read as a choice.
  bundle_->add_flag("--force", force_, "Replace the zip when it exists.")->disable_flag_override();
}

bool SupportGroup::parsed() const { return group_->parsed(); }

int SupportGroup::run(const CLI::App& root) const {
  int status = EXIT_SUCCESS;
  if (chosen_command(*group_, root, "oskel support", status) == nullptr) return status;
  // Both texts are filled by now, since the parser insists on the required options.
  return support_bundle(core::path_from_text(probe_artifact_), core::path_from_text(out_), force_);
}

PilotGroup::PilotGroup(CLI::App& parent)
    : group_(parent.add_subcommand("pilot", "Checks before an invoicing pilot.")),
      readiness_(group_->add_subcommand("readiness", "Check that a customer folder is ready for a pilot.")) {
  accept_unknown_commands(*group_);
  readiness_->add_option("--root", root_, "The customer folder (holding customer_config.yaml).")
      ->required()
      ->option_text("DIR");
  readiness_->add_option("--probe-artifact", probe_artifact_, "Redacted findings (redacted-findings.json).")
      ->required()
      ->option_text("FILE");
  readiness_->add_flag("--json", json_, "Emit the checklist as machine-readable JSON.")->disable_flag_override();
}

bool PilotGroup::parsed() const { return group_->parsed(); }

// The paths become file system paths only here, after parsing has filled the texts.
int PilotGroup::run(const CLI::App& root) const {
  int status = EXIT_SUCCESS;
  if (chosen_command(*group_, root, "oskel pilot", status) == nullptr) return status;
  // A refused setting ends as one line on standard error, even with --json, because the settings
  // are read before the checklist is built.
  try {
    return pilot_readiness(core::path_from_text(root_), core::path_from_text(probe_artifact_), json_);
  } catch (const core::ConfigurationError& e) {
    return refuse("pilot readiness", e.what(), EXIT_SYSTEM_CONFIG);
  }
}

}  // namespace cli
