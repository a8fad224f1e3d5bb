/*
 * Turns invoice spreadsheets into PDFs and mails them, either one file at a time or by polling a
 * folder. Both commands load a Setup, check the mail server when something will be sent, and pass
 * each source to run_file, which ingests, draws, sends and archives in that order. Its FileReport
 * is the one source for the console text, the JSON output and the exit status. The watch adds a
 * ledger of files already taken, which is written before a file's processing starts. Progress
 * counters are globals that run_file updates and the progress line of process_file reads.
 */
#include "cli/process_commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/console.h"
#include "cli/output.h"
#include "cli/progress_line.h"
#include "cli/runtime.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/logger.h"
#include "core/paths.h"
#include "core/text.h"
#include "dispatch/archive.h"
#include "dispatch/dispatcher.h"
#include "dispatch/smtp_secrets.h"
#include "probe/tabular.h"
#include "processing/generate.h"
#include "processing/ingest.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// A configuration or mail-server set-up that cannot work: exit status 2.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Kept in the data folder, one line per file taken by the watch; see ledger_key for the line's
// form.
constexpr std::string_view LEDGER_FILE = "watch_ledger.txt";

// All that run_file needs to know, loaded once per command. A running watch therefore keeps the
// configuration it started with, and a change to the file takes effect at the next start.
struct Setup {
  core::CustomerConfig config;
  core::PathSettings paths;
  core::SMTPSettings smtp;
  core::BusinessSettings business;
  core::WatchdogSettings watchdog;
  // Already decided by load_setup: the command-line option first, then the configuration, then the
  // standard layout.
  core::InvoiceTemplate layout = core::InvoiceTemplate::STANDARD;
};

// Spreadsheet cells, file names and exception texts are escaped before they reach the terminal.
std::string shown(std::string_view text) { return core::escape_control_characters(text); }
std::string shown_path(const fs::path& path) { return shown(core::path_text(path)); }

// An empty or unknown name gives the standard layout rather than an error.
core::InvoiceTemplate layout_of(const std::string& name) {
  for (const auto layout : {core::InvoiceTemplate::STANDARD, core::InvoiceTemplate::CONSTRUCTION,
                            core::InvoiceTemplate::PROFESSIONAL, core::InvoiceTemplate::RETAIL}) {
    if (core::template_value(layout) == name) return layout;
  }
  return core::InvoiceTemplate::STANDARD;
}

// For paths written in the configuration: no shell has expanded a leading "~" there, so it is done
// here.
fs::path user_path(std::string_view text) {
  return core::path_from_text(core::expand_user(text, core::path_text(core::home_folder())));
}

// Turns the failures of configuration and settings it catches into SetupError, so that both
// commands can report them alike and exit with 2. The environment is read here, so
// core::load_cli_env must have run before.
Setup load_setup(const fs::path& config_path, const std::string& layout_option) {
  const std::string where = shown_path(config_path);
  std::error_code error;
  // The overload with an error code does not throw: a path whose state cannot be determined is
  // reported as not found.
  if (!fs::exists(config_path, error)) throw SetupError("configuration " + where + " not found");
  if (fs::is_directory(config_path, error)) throw SetupError("configuration " + where + " is a folder, not a file");
  Setup setup;
  // Three kinds of failure are told apart for the message: content that does not make a valid
  // configuration, text that cannot be decoded, and a file that cannot be read.
  try {
    setup.config = core::CustomerConfig::from_yaml(config_path);
  } catch (const core::OskelError& e) {
    throw SetupError(std::string("invalid configuration: ") + e.what());
  } catch (const core::TextDecodeError& e) {
    throw SetupError(std::string("invalid configuration: ") + e.what());
  } catch (const fs::filesystem_error& e) {
    throw SetupError("cannot read configuration " + where + ": " + e.code().message());
  }
  try {
    const core::Environment env = core::Environment::current();
    setup.paths = core::path_settings(env);
    setup.smtp = core::smtp_settings(env);
    setup.business = core::business_settings(env);
    setup.watchdog = core::watchdog_settings(env);
  } catch (const core::SettingsValidationError& e) {
    throw SetupError(std::string("invalid settings: ") + e.what());
  }
  // An empty option means it was not given; the watch passes an empty one each time.
  setup.layout = layout_of(!layout_option.empty() ? layout_option : setup.config.layout);
  return setup;
}

// The sender and the sign-in a real run needs, checked before anything is drawn or moved.
void check_mail_setup(const Setup& setup) {
  const core::SMTPSettings& smtp = setup.smtp;
  const std::string hint = " (set it in the environment or .env, or use --dry-run)";
  if (smtp.host.empty()) throw SetupError("mail server not set up: SMTP_HOST is empty" + hint);
  if (smtp.username.empty()) throw SetupError("mail server not set up: SMTP_USERNAME is not set" + hint);
  // Device sign-in does not use a stored password, so there is none to ask for.
  if (smtp.auth_method == "oauth2_device") return;
  // The callback discards what the lookup reports along the way; what counts here is whether a
  // password came back.
  const auto password =
      dispatch::resolve_smtp_password(smtp.username, smtp.password, smtp.state_dir, [](auto, const auto&) {});
  if (password.value.empty()) {
    throw SetupError("mail server not set up: no password for " + smtp.username +
                     " (set SMTP_PASSWORD or run 'oskel smtp set-password', or use --dry-run)");
  }
}

// The configuration's letters as ingestion reads them; a column number counts from 1.
std::optional<processing::ColumnMap> column_map(const core::CustomerConfig& config) {
  // No mapping at all is different from an empty map: ingestion then gets no column map.
  if (config.columns.empty()) return std::nullopt;
  processing::ColumnMap map;
  for (const auto& [field, reference] : config.columns.entries) {
    // A field listed without a reference is treated as if it were not listed.
    if (reference.empty()) continue;
    const bool digits = std::all_of(reference.begin(), reference.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      // Ten digits or more are replaced by 999999999, because std::stol throws on a number too
      // large for long, which has 32 bits on some platforms.
      const long number = std::stol(reference.size() > 9 ? std::string("999999999") : reference);
      // Numbers count from 1 and "col_" names from 0, so "3" becomes "col_2". A "0" names no
      // column and is dropped.
      if (number >= 1) map.emplace_back(field, "col_" + std::to_string(number - 1));
    } else {
      map.emplace_back(field, reference);
    }
  }
  return map;
}

// The numbers a real run would take from the counter, given without taking them, so that a dry run
// draws the very invoices a real run will and leaves the counter as it was.
void number_like_a_real_run(core::InvoiceBatch& batch, const fs::path& output_dir, const core::CustomerConfig& config) {
  // The configured start holds when no counter file can be read. Otherwise the larger of start and
  // stored value plus one wins: a stored 41 gives 42 with start 1, but 100 with start 100.
  std::int64_t next = config.invoice_number_start;
  std::ifstream counter(output_dir / processing::INVOICE_COUNTER_FILE);
  std::string stored;
  if (counter >> stored) {
    if (stored.empty() || !std::all_of(stored.begin(), stored.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return;  // an unreadable counter: generation falls back as a real run would
    }
    // Longer digit strings are passed over, which keeps the conversion and the + 1 within 64 bits.
    if (stored.size() < 18) next = std::max<std::int64_t>(std::stoll(stored) + 1, next);
  }
  // A row with its own number keeps it and uses none up: with next at 42 and the second of three
  // rows numbered by the sheet, the others get 42 and 43.
  for (auto& row : batch.rows) {
    if (!row.invoice_number.empty()) continue;
    row.invoice_number = processing::format_invoice_number(config.invoice_number_prefix, next++,
                                                           static_cast<int>(config.invoice_number_width));
  }
}

// One drawn invoice and what became of it. run_file fills in the drawing part first and the
// sending part once results are in.
struct InvoiceLine {
  std::int64_t row = 0;
  std::string number;
  std::string customer;
  std::string email;
  core::Money amount;
  std::string due_date;
  fs::path pdf;
  std::string outcome;  // "sent", "dry run", or why the send failed
  std::optional<int> smtp_code;
  // Cleared when a send came back with a status other than SENT; report_findings turns such lines
  // into SEND-FAILED.
  bool ok = true;
};

// The outcome of one source, filled by run_file and only read by the printing functions. An early
// return leaves the later fields at their defaults, so readers look at `error` first.
struct FileReport {
  fs::path source;
  bool dry_run = false;
  fs::path output_dir;
  std::string layout;
  std::vector<InvoiceLine> invoices;
  std::vector<std::string> ignored;
  std::vector<std::string> rejected;
  std::string error;          // a file-level failure: no invoice was made
  std::string filed_to;       // the folder the source went to; empty when it stayed
  int status = EXIT_SUCCESS;  // of this file
  std::int64_t sent = 0;
  std::int64_t failed = 0;
};

// Adds whole cents, so no rounding creeps in. Every drawn invoice counts, whether it was sent or
// not.
core::Money total_of(const FileReport& report) {
  std::int64_t cents = 0;
  for (const auto& line : report.invoices) cents += line.amount.cents();
  return core::Money::from_cents(cents);
}

// Atomic because the progress line may read them while run_file is at work. They belong to the
// process, so process_file resets them before it starts the line.
std::atomic<std::int64_t> progress_done{0};
std::atomic<std::int64_t> progress_total{0};
// Points at string literals, which live as long as the program; changing the stage is a single
// pointer store.
std::atomic<const char*> progress_stage{"Reading"};

std::string process_progress_text(std::size_t /*redraw*/) {
  return fmt::format("{} invoices: {} of {}", progress_stage.load(), progress_done.load(), progress_total.load());
}

// Files a source that yielded no usable result, for the watch; process_file leaves such a source
// where it is. The archiver works from a batch and its results, so an empty batch with one made-up
// failed result carries the reason.
void file_away_failed_source(const fs::path& source, const std::string& reason, const Setup& setup,
                             const fs::path& output_dir, const core::Logger& logger, FileReport& report) {
  core::InvoiceBatch batch;
  batch.source_file = source;
  dispatch::DispatchResult failure;
  failure.status = dispatch::DispatchStatus::FAILED;
  failure.error_message = reason;
  failure.classification = "failed";
  const dispatch::DispatchResult results[] = {failure};
  // The error folder is passed for both destinations, so the source cannot land among the archived
  // ones.
  dispatch::archive_batch(batch, output_dir, setup.paths.error_dir, setup.paths.error_dir, results, &logger);
  // Reached only when archiving did not throw, so an empty filed_to still means the source stayed.
  report.filed_to = core::path_text(setup.paths.error_dir);
}

// Reads, draws, sends and files one source. Never throws for the source's own faults: they become the
// report's status and error.
FileReport run_file(const Setup& setup, const fs::path& source, bool dry_run, const fs::path& output_dir,
                    const core::Logger& logger) {
  FileReport report;
  report.source = source;
  report.dry_run = dry_run;
  report.output_dir = output_dir;
  report.layout = std::string(core::template_value(setup.layout));
  std::error_code error;
  // Checked ahead of ingestion to give a folder its own message.
  if (fs::is_directory(source, error)) {
    report.error = shown_path(source) + " is a folder, not an invoice sheet";
    report.status = EXIT_USER_DATA;
    return report;
  }
  core::InvoiceBatch batch;
  // The catch covers mapping and ingestion alone. Exceptions from drawing, sending or archiving
  // leave this function: the watch catches them per file, and process_file passes them on.
  try {
    processing::IngestOptions options;
    options.column_map = column_map(setup.config);
    options.layout = setup.layout;
    options.logger = &logger;
    batch = processing::ingest_file(source, options);
  } catch (const std::exception& e) {
    // Unsupported type, empty sheet, damaged or encrypted workbook, undecodable text, unreadable file.
    report.error = shown_path(source) + " cannot be read as an invoice sheet: " + shown(e.what());
    report.status = EXIT_USER_DATA;
    return report;
  }
  // Copied before the test for an empty batch, so that a sheet whose rows were all rejected can
  // still say why.
  report.ignored = batch.ignored_row_notes;
  report.rejected = batch.validation_errors;
  if (batch.rows.empty()) {
    report.error = shown_path(source) + " holds no invoiceable row";
    report.status = EXIT_USER_DATA;
    return report;
  }
  // Must come before drawing, since the numbers appear on the PDFs. In a real run the rows are
  // left blank here and generation numbers them.
  if (dry_run) number_like_a_real_run(batch, output_dir, setup.config);

  processing::GenerateOptions generate;
  // Left unset when the configuration names no folder, so generation keeps its own default.
  if (!setup.config.template_dir.empty()) generate.template_dir = user_path(setup.config.template_dir);
  generate.output_dir = output_dir;
  // The name in the configuration goes before the one from the environment.
  generate.business_name = !setup.config.business_name.empty() ? setup.config.business_name : setup.business.name;
  generate.invoice_number_prefix = setup.config.invoice_number_prefix;
  generate.invoice_number_width = static_cast<int>(setup.config.invoice_number_width);
  generate.invoice_number_start = setup.config.invoice_number_start;
  generate.logger = &logger;
  progress_stage = "Drawing";
  progress_total = static_cast<std::int64_t>(batch.rows.size());
  generate.progress_callback = [](std::int64_t done, std::int64_t /*total*/) { progress_done = done; };
  const std::vector<core::GeneratedInvoice> generated = processing::generate_invoices(batch, generate);

  // A row whose PDF could not be drawn is left out by generation: it is a rejected row here.
  std::set<std::int64_t> drawn;
  // Matched by line number, not by position: `generated` can be shorter than batch.rows, and
  // positions shift after a missing one.
  for (const auto& invoice : generated) drawn.insert(invoice.row.line_number);
  for (const auto& row : batch.rows) {
    if (!drawn.contains(row.line_number)) {
      report.rejected.push_back("Row " + std::to_string(row.line_number) + ": Invoice PDF could not be drawn");
    }
  }
  // Lines are added in the order of `generated`, and so are the dispatch items below. That shared
  // order is what lets results[i] be matched with report.invoices[i]; skipping or sorting in one
  // loop alone would credit results to the wrong customer.
  for (const auto& invoice : generated) {
    InvoiceLine line;
    line.row = invoice.row.line_number;
    line.number = invoice.row.invoice_number;
    line.customer = invoice.row.customer_name;
    line.email = invoice.row.email;
    line.amount = invoice.row.amount;
    line.due_date = invoice.row.due_date ? core::to_iso(*invoice.row.due_date) : std::string();
    line.pdf = invoice.pdf_path;
    // For a real run this is a starting value, replaced once the send result is known.
    line.outcome = dry_run ? "dry run" : "not sent";
    report.invoices.push_back(std::move(line));
  }

  // From here on the run has outside effects: mail goes out and the source is moved. A dry run
  // skips the whole block, so sent, failed and filed_to keep their defaults.
  if (!dry_run) {
    std::vector<dispatch::DispatchItem> items;
    items.reserve(generated.size());
    for (const auto& invoice : generated) items.push_back(dispatch::dispatch_item(invoice));
    auto dispatcher = dispatch::SMTPDispatcher::from_settings(
        setup.smtp, setup.config.smtp_from_email,
        [&logger](std::string_view event, const core::LogFields& fields) { logger.info(event, fields); });
    progress_stage = "Sending";
    // The count starts over for the new stage; the total stays, being the number of rows read.
    progress_done = 0;
    const std::vector<dispatch::DispatchResult> results = dispatcher.dispatch_batch(
        items, [](std::size_t done, std::size_t /*total*/) { progress_done = static_cast<std::int64_t>(done); });
    // Bounded by both lengths, so a shorter result list cannot lead to reading past its end.
    for (std::size_t i = 0; i < results.size() && i < report.invoices.size(); ++i) {
      const auto& result = results[i];
      InvoiceLine& line = report.invoices[i];
      line.smtp_code = result.smtp_code;
      if (result.status == dispatch::DispatchStatus::SENT) {
        line.outcome = "sent";
        ++report.sent;
      } else {
        line.ok = false;
        // Keeps the status word in front of the server's message, as in "status: message"; this
        // text becomes the finding's detail.
        line.outcome = std::string(dispatch::status_value(result.status)) + ": " + result.error_message;
        ++report.failed;
      }
    }
    // Comes after sending because the archiver is given the results. A single failed send names
    // the error folder in the report, while rejected rows alone do not: 5 sent and 1 rejected
    // reads as archived.
    dispatch::archive_batch(batch, output_dir, setup.paths.archive_dir, setup.paths.error_dir, results, &logger);
    report.filed_to = core::path_text(report.failed > 0 ? setup.paths.error_dir : setup.paths.archive_dir);
  }
  // Ignored rows do not count against the file, rejected ones do. A dry run can therefore be
  // partial too, when a row was rejected or a PDF could not be drawn.
  if (!report.rejected.empty() || report.failed > 0) report.status = EXIT_PARTIAL_SUCCESS;
  return report;
}

std::string money_text(core::Money amount) { return amount.grouped_text(); }

// Meant for reports without a file-level error; process_file prints those on its own.
void print_report(const Console& console, const FileReport& report) {
  const std::string source = shown_path(report.source);
  console.line({{report.dry_run ? "Dry run: " : "Processed: ", Style::BOLD_CYAN}, {source, Style::YELLOW}});
  std::vector<std::vector<std::string>> rows;
  for (const auto& line : report.invoices) {
    rows.push_back({std::to_string(line.row), shown(line.number), shown(line.customer), money_text(line.amount),
                    line.due_date, shown_path(line.pdf.filename()), shown(line.outcome)});
  }
  print_table(
      console, "Invoices",
      {{"Row"}, {"Number", Style::CYAN}, {"Customer"}, {"Amount"}, {"Due date"}, {"PDF", Style::DIM}, {"Outcome"}},
      rows);
  for (const auto& note : report.ignored) console.line({{"   ignored   "}, {shown(note), Style::DIM}});
  for (const auto& note : report.rejected) console.line({{"   rejected  ", Style::RED}, {shown(note)}});
  const std::string totals =
      fmt::format("   Invoices: {}  Total: {}  Ignored: {}  Rejected: {}", report.invoices.size(),
                  money_text(total_of(report)), report.ignored.size(), report.rejected.size());
  console.line({{totals, Style::BOLD}});
  // A dry run has no send counts worth showing: they would read as zero sent.
  if (!report.dry_run && report.error.empty()) {
    console.line({{fmt::format("   Sent: {}  Failed: {}", report.sent, report.failed),
                   report.failed > 0 ? Style::YELLOW : Style::GREEN}});
  }
  if (!report.invoices.empty()) console.line({{"   PDFs in "}, {shown_path(report.output_dir), Style::YELLOW}});
  // filed_to is set after a move alone, so the two branches tell apart a source that was moved and
  // one that a dry run left in place.
  if (!report.filed_to.empty()) {
    console.line({{"   Source filed in "}, {shown(report.filed_to), Style::YELLOW}});
  } else if (report.dry_run) {
    console.line({{"   Dry run: nothing sent, the source left in place.", Style::DIM}});
  }
}

// Text goes in unescaped, since the JSON encoder does its own escaping. Amounts are written as
// grouped text, not as numbers, so consumers must strip the separators before calculating.
core::Json report_json(const FileReport& report) {
  core::Json invoices = core::Json::array();
  for (const auto& line : report.invoices) {
    core::Json item = core::Json::object();
    item["row"] = line.row;
    item["invoice_number"] = line.number;
    item["customer_name"] = line.customer;
    item["email"] = line.email;
    item["amount"] = money_text(line.amount);
    item["due_date"] = line.due_date;
    item["pdf_path"] = core::path_text(line.pdf);
    item["outcome"] = line.outcome;
    // Null, not 0, when there is no server reply code, as in a dry run.
    item["smtp_code"] = line.smtp_code ? core::Json(*line.smtp_code) : core::Json(nullptr);
    invoices.push_back(std::move(item));
  }
  core::Json data = core::Json::object();
  data["source"] = core::path_text(report.source);
  data["dry_run"] = report.dry_run;
  data["layout"] = report.layout;
  data["output_dir"] = core::path_text(report.output_dir);
  data["invoices"] = std::move(invoices);
  data["ignored_rows"] = report.ignored;
  data["rejected_rows"] = report.rejected;
  core::Json totals = core::Json::object();
  totals["invoices"] = report.invoices.size();
  totals["amount"] = money_text(total_of(report));
  totals["ignored"] = report.ignored.size();
  totals["rejected"] = report.rejected.size();
  totals["sent"] = report.sent;
  totals["failed"] = report.failed;
  data["totals"] = std::move(totals);
  data["source_filed_in"] = report.filed_to.empty() ? core::Json(nullptr) : core::Json(report.filed_to);
  // The key is present only on a file-level failure, so consumers should test for it rather than
  // for an empty string.
  if (!report.error.empty()) data["error"] = report.error;
  return data;
}

// Lists problems from the widest to the narrowest: the file, then rejected rows, then failed
// sends. A clean run gives an empty array.
core::Json report_findings(const FileReport& report) {
  core::Json findings = core::Json::array();
  if (!report.error.empty()) findings.push_back(contract_finding("FILE-NOT-INVOICEABLE", report.error));
  for (const auto& note : report.rejected) {
    findings.push_back(contract_finding("ROW-REJECTED", note, "", "Fix the row in the source and process it again."));
  }
  for (const auto& line : report.invoices) {
    if (line.ok) continue;
    findings.push_back(contract_finding(
        "SEND-FAILED", "Invoice " + line.number + " to " + line.email + " was not sent.", line.outcome));
  }
  return findings;
}

// Statuses 1 and 2 both read "error"; only 3 is "partial".
std::string status_word(int status) {
  switch (status) {
    case EXIT_SUCCESS:
      return "ok";
    case EXIT_PARTIAL_SUCCESS:
      return "partial";
    default:
      return "error";
  }
}

// ---- watching ----

// "*" any run of characters, "?" one; letters compared without regard to case.
bool matches(std::string_view pattern, std::string_view name) {
  // Walks both strings once and remembers the latest "*". On a mismatch it returns there and lets
  // the star take one more character. "*.csv" against "a.csv.csv" first matches the inner ".csv",
  // finds name left over, and goes on until the last ".csv" fits.
  const std::string p = core::ascii_lower(pattern);
  const std::string n = core::ascii_lower(name);
  std::size_t pi = 0, ni = 0, star = std::string::npos, resume = 0;
  while (ni < n.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      // The star is first taken to match nothing; `resume` marks where in the name it may start
      // growing.
      star = pi++;
      resume = ni;
    } else if (star != std::string::npos) {
      // Going back to the latest star is enough, because an earlier star taking more could not
      // match anything this one cannot.
      pi = star + 1;
      ni = ++resume;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Pattern left over means no match: "inv*.csv" against "inv1" uses up the name with ".csv" still
  // unread.
  return pi == p.size();
}

// What a look at a file remembers. Two equal states on successive looks count as "finished being
// written".
struct FileState {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  bool operator==(const FileState&) const = default;
};

// Name, size and modification time, parted by tabs. A file saved again under the same name gets a
// new key and is processed again, while an unchanged one is known even after a restart. The folder
// is not part of the key.
std::string ledger_key(const fs::path& file, const FileState& state) {
  return fmt::format("{}\t{}\t{}", core::path_text(file.filename()), state.size,
                     state.modified.time_since_epoch().count());
}

// A ledger that does not exist yet reads as empty, which is the state at the first start.
std::set<std::string> read_ledger(const fs::path& ledger) {
  std::set<std::string> seen;
  std::ifstream in(ledger);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) seen.insert(line);
  }
  return seen;
}

// Flushed and checked before returning, because the caller starts sending on the strength of this
// line. A failure throws, and in process_watch that ends the watch before the file's invoices go
// out.
void append_to_ledger(const fs::path& ledger, const std::string& key) {
  fs::create_directories(ledger.parent_path());
  std::ofstream out(ledger, std::ios::app);
  out << key << '\n';
  out.flush();
  if (!out) throw std::runtime_error("cannot write the watch ledger " + core::path_text(ledger));
}

// The pattern's regular files in the folder, office lock files and hidden files left out.
std::map<fs::path, FileState> candidates(const fs::path& folder, const std::string& pattern) {
  std::map<fs::path, FileState> found;
  std::error_code error;
  // A failure to open or step through the folder ends the listing without an error: what was found
  // so far is returned, and an unreadable folder looks empty.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = core::path_text(it->path().filename());
    if (name.starts_with("~$") || name.starts_with(".") || !matches(pattern, name)) continue;
    // Kept apart from the listing's own error, so that one file vanishing or being unreadable
    // mid-look is passed over and the others are still listed.
    std::error_code status_error;
    if (!it->is_regular_file(status_error)) continue;
    const auto size = it->file_size(status_error);
    const auto modified = it->last_write_time(status_error);
    if (status_error) continue;
    found[it->path()] = {size, modified};
  }
  return found;
}

// With JSON, standard output gets a full error envelope and the plain message still goes to
// standard error, so a consumer of standard output reads JSON alone.
int print_setup_failure(std::string_view command, const std::string& message, bool json) {
  if (json) {
    print_json(contract_envelope("error", core::Json::object(),
                                 core::Json::array({contract_finding("SETUP-FAILED", message)})));
  }
  fmt::print(stderr, "oskel {}: {}\n", command, message);
  return EXIT_SYSTEM_CONFIG;
}

}  // namespace

// Set-up failures end here with 2; otherwise the status is the one run_file put in the report.
// Exceptions other than SetupError pass to the caller.
int process_file(const ProcessFileCommand& command) {
  const core::Logger& logger = core::configure_logging(current_log_level());
  // Comes before load_setup, which takes its settings from the environment.
  core::load_cli_env();
  Setup setup;
  try {
    setup = load_setup(command.config, command.layout);
    // A dry run sends nothing, so it works without a mail server.
    if (!command.dry_run) check_mail_setup(setup);
  } catch (const SetupError& e) {
    return print_setup_failure("process file", e.what(), command.json);
  }
  const fs::path output_dir = command.out_dir ? *command.out_dir : setup.paths.output_dir;
  // The lambda ends the progress line before any report is printed, and the counters are reset
  // before the line can read them.
  const FileReport report = [&] {
    progress_done = 0;
    progress_total = 0;
    progress_stage = "Reading";
    const ProgressLine progress(STDERR_FILENO, std::chrono::milliseconds(500), process_progress_text);
    return run_file(setup, command.source, command.dry_run, output_dir, logger);
  }();
  // The report is printed in one of three ways: as JSON, whatever the outcome; as rejected rows
  // followed by the error, when the file as a whole failed; or as the full table.
  if (command.json) {
    print_json(contract_envelope(status_word(report.status), report_json(report), report_findings(report)));
  } else if (!report.error.empty()) {
    const Console console;
    for (const auto& note : report.rejected) console.line({{"   rejected  "}, {shown(note)}});
  }
  // The error line goes to standard error in JSON mode as well.
  if (!report.error.empty()) {
    fmt::print(stderr, "oskel process file: {}\n", report.error);
  } else if (!command.json) {
    print_report(Console(), report);
  }
  return report.status;
}

// Polls the folder by comparing each look with the one before. It runs until the process is ended
// or something outside a single file's handling throws; with `once` it returns after one
// comparison. The exit status is 0 or 3 after watching, 2 when the set-up fails.
int process_watch(const ProcessWatchCommand& command) {
  const core::Logger& logger = core::configure_logging(current_log_level());
  core::load_cli_env();
  Setup setup;
  try {
    setup = load_setup(command.config, "");
    // There is no dry run here, so the mail set-up is required before the first look.
    check_mail_setup(setup);
  } catch (const SetupError& e) {
    return print_setup_failure("process watch", e.what(), false);
  }
  // The configuration's folder and pattern go before those of the environment.
  const fs::path folder =
      setup.config.watch_folder.empty() ? setup.paths.watch_folder : user_path(setup.config.watch_folder);
  const std::string pattern =
      setup.config.file_pattern.empty() ? setup.watchdog.file_pattern : setup.config.file_pattern;
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    return print_setup_failure("process watch", "watch folder " + shown_path(folder) + " is not a folder", false);
  }
  const fs::path ledger = setup.paths.data_dir / LEDGER_FILE;
  // At least one second, so an interval of zero or less cannot turn the loop into a busy one.
  const auto interval = std::chrono::seconds(std::max<std::int64_t>(setup.watchdog.poll_interval, 1));
  // A file is taken once it looked the same on two looks in a row: its writer is done with it.
  const auto settle = command.once ? std::chrono::seconds(1) : interval;
  const Console console;
  console.line({{"Watching ", Style::BOLD_CYAN}, {shown_path(folder), Style::YELLOW}, {" for "}, {shown(pattern)}});
  logger.info("Watching folder", {{"folder", core::path_text(folder)}, {"pattern", pattern}});

  // Raised to partial by any file that did not fully succeed, even one that failed outright, and
  // not lowered by later successes.
  int worst = EXIT_SUCCESS;
  // The first look takes no file; it gives the loop something to compare with. With `once`, a file
  // that appears after it is left for a later run.
  std::map<fs::path, FileState> previous = candidates(folder, pattern);
  for (;;) {
    std::this_thread::sleep_for(settle);
    const std::map<fs::path, FileState> now = candidates(folder, pattern);
    // Read anew on each look, so it includes the keys added in earlier rounds.
    const std::set<std::string> seen = read_ledger(ledger);
    for (const auto& [file, state] : now) {
      const auto before = previous.find(file);
      // A file that is new or has changed since the last look waits for another round; the map
      // copied below brings its state forward.
      if (before == previous.end() || !(before->second == state)) continue;  // still being written
      const std::string key = ledger_key(file, state);
      // A file that stays in the folder is passed over from now on. This also holds for one whose
      // processing was cut short: it is taken again only when its size or time changes.
      if (seen.contains(key)) continue;
      // Noted before the first send, so that no restart sends a file's invoices twice.
      append_to_ledger(ledger, key);
      logger.info("New file", {{"file", core::path_text(file)}});
      FileReport report;
      try {
        report = run_file(setup, file, false, setup.paths.output_dir, logger);
      } catch (const std::exception& e) {
        // A template that does not render, a folder that cannot be written: this file fails, the watch goes on.
        report.source = file;
        report.error = shown_path(file) + " could not be processed: " + shown(e.what());
        report.status = EXIT_USER_DATA;
      }
      // This status stands for a file-level failure, whether returned by run_file or set in the
      // catch above. Partial results are left out because run_file has filed their source already.
      if (report.status == EXIT_USER_DATA) {
        try {
          file_away_failed_source(file, report.error, setup, setup.paths.output_dir, logger, report);
        } catch (const fs::filesystem_error& e) {
          // A failed move is logged and the watch goes on; the ledger entry keeps the file from
          // being taken again on the next look.
          logger.error("Could not file away the failed source", {{"file", core::path_text(file)}, {"error", e.what()}});
        }
        console.line({{"Failed: ", Style::BOLD_RED}, {shown(report.error)}});
        if (!report.filed_to.empty()) console.line({{"   Source filed in "}, {shown(report.filed_to), Style::YELLOW}});
      } else {
        print_report(console, report);
      }
      console.line();
      if (report.status != EXIT_SUCCESS) worst = EXIT_PARTIAL_SUCCESS;
    }
    // Tested after the files were handled, so `once` still processes what had settled.
    if (command.once) break;
    previous = now;
  }
  return worst;
}

}  // namespace cli
