/*
 * Runs the legacy probe as four phases in a fixed order, all filling one ProbeResult. The software
 * scan stands alone, but the file discovery must come before the two analyses, since they open the
 * first data source and the first template it found. Each phase turns exceptions derived from
 * std::exception into text in the result, so a failed phase doesn't stop those after it. The time
 * limit and the configuration check come last. The assess_probe overloads share none of this and
 * hand over to the assessment pipeline.
 */
#include "probe/scanner.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>
#include <unordered_map>

#include "core/errors.h"
#include "core/text.h"
#include "probe/excel.h"
#include "probe/readers/regular_file.h"
#include "probe/readers/template.h"

namespace probe {
namespace {

namespace fs = std::filesystem;

constexpr const char* BUILT_IN_TEMPLATE_WARNING =
    "Data source found; no invoice template found. Oskel can use the built-in invoice template unless a "
    "custom template is required.";

// A progress message: an info event with a logger, else a line on standard output with the fields
// as key=value pairs.
void progress(const core::Logger* logger, std::string_view message, core::LogFields fields) {
  // With a logger nothing goes to standard output, so a caller that prints its own results there
  // should pass one.
  if (logger) return logger->info(message, std::move(fields));
  std::string line(message);
  for (const auto& [key, value] : fields) {
    // String values are taken out as plain text, so they appear without JSON quotes.
    line += " " + key + "=" + (value.is_string() ? value.get<std::string>() : core::python_str(value));
  }
  std::fputs((line + "\n").c_str(), stdout);
  // Flushed per message, so a reader on a pipe sees each phase as it starts and not when the
  // buffer fills.
  std::fflush(stdout);
}

void phase(const core::Logger* logger, int number, std::string_view task) {
  progress(logger, "Probe", {{"phase", number}, {"task", std::string(task)}});
}

// Being refused the registry costs only a warning and leaves the status alone; other failures add
// an error and make the run PARTIAL.
void detect_software(const ProbeRunOptions& options, core::ProbeResult& result) {
  try {
    result.installed_software = options.scan_software(options.logger);
    for (const auto& software : result.installed_software) {
      // Matches the product name anywhere in the lower-cased software name. The loop runs on after
      // a match, so with two matches the company file comes from the later one.
      if (core::lower(software.name).find("quickbooks") == std::string::npos) continue;
      result.quickbooks_found = true;
      result.quickbooks_company_file = software.company_file_path;
    }
  } catch (const core::ProbePermissionError& e) {
    result.warnings.push_back("Cannot read registry: " + std::string(e.what()));
  } catch (const std::exception& e) {
    result.errors.push_back("Software scan failed: " + std::string(e.what()));
    result.status = core::ProbeStatus::PARTIAL;
  }
}

// The result is filled only after `discover` returns. If it throws, the file lists stay empty and
// both analysis phases return at once.
void discover_files(const ProbeRunOptions& options, core::ProbeResult& result) {
  try {
    FileSystemScanResult found = options.discover(options.search_root, options.logger, options.include_cloud_dirs);
    result.invoice_templates = std::move(found.templates);
    result.data_sources = std::move(found.data_sources);
    result.logo_files = std::move(found.logos);
    result.business_artifacts = std::move(found.business_artifacts);
    result.total_scanned = found.total_scanned;
    // Appended, not assigned, so that a warning from the software phase survives.
    result.warnings.insert(result.warnings.end(), found.warnings.begin(), found.warnings.end());
  } catch (const core::ProbePermissionError& e) {
    result.errors.push_back("Filesystem scan denied: " + std::string(e.what()));
    result.status = core::ProbeStatus::PARTIAL;
  } catch (const std::exception& e) {
    result.errors.push_back("Filesystem scan failed: " + std::string(e.what()));
    result.status = core::ProbeStatus::PARTIAL;
  }
}

// Keyed by header (or "col_<index>"); a repeated key keeps its first place and the later column.
// Places are looked up by key, so a header row of a million cells costs linear time.
void fill_columns(std::vector<core::ColumnInfo> columns, core::ProbeResult& result) {
  std::unordered_map<std::string, std::size_t> place_of;
  for (auto& column : columns) {
    std::string key = column.header ? *column.header : "col_" + std::to_string(column.index);
    // The map gets a copy of the key together with the index the new column is about to take, so
    // `key` can still be moved into the result below. For headers A, B, A the third column finds
    // place 0 and replaces the first one's details, leaving A, B.
    const auto [place, added] = place_of.try_emplace(key, result.columns.size());
    if (added) {
      result.columns.emplace_back(std::move(key), std::move(column));
    } else {
      result.columns[place->second].second = std::move(column);
    }
  }
}

// A source that can't be read adds a warning and leaves the columns empty; the status isn't
// lowered here.
void analyze_data_source(const ProbeRunOptions& options, core::ProbeResult& result) {
  if (result.data_sources.empty()) return;
  try {
    fill_columns(analyze_excel_source(result.data_sources.front().path, options.logger), result);
  } catch (const std::exception& e) {
    result.warnings.push_back("Could not analyze data source: " + std::string(e.what()));
  }
}

void analyze_first_template(const ProbeRunOptions& options, core::ProbeResult& result) {
  if (result.invoice_templates.empty()) return;
  try {
    result.template_placeholders = analyze_template(result.invoice_templates.front().path, options.logger);
  } catch (const std::exception& e) {
    result.warnings.push_back("Could not analyze template: " + std::string(e.what()));
  }
}

void check_configuration(core::ProbeResult& result) {
  // A run already PARTIAL is left alone: its empty lists may come from a failed scan, and "not
  // found" would then mislead.
  if (result.status != core::ProbeStatus::SUCCESS || core::is_configured(result)) return;
  result.status = core::ProbeStatus::PARTIAL;
  if (!result.data_sources.empty()) {
    result.warnings.emplace_back(BUILT_IN_TEMPLATE_WARNING);
  } else if (!result.invoice_templates.empty()) {
    result.warnings.emplace_back("Invoice template found; no data source found");
  } else {
    result.warnings.emplace_back("No invoice templates or data sources found");
  }
}

}  // namespace

ProbeAssessmentArtifacts assess_probe(const std::filesystem::path& root, const std::filesystem::path& out_dir,
                                      const AssessmentLimits& limits) {
  return run_probe_assessment(root, out_dir, limits);
}

ProbeAssessmentArtifacts assess_probe(const std::filesystem::path& root, const ReportFolder& out_dir,
                                      const AssessmentLimits& limits) {
  return run_probe_assessment(root, out_dir, limits);
}

core::ProbeResult run_probe(const ProbeRunOptions& options) {
  const auto started = options.clock();
  core::ProbeResult result;
  result.status = core::ProbeStatus::SUCCESS;
  // Nothing outside the searched tree is opened, whatever links lead there.
  const ReadRoot reading(core::resolve_root(options.search_root));

  phase(options.logger, 1, "scanning_software");
  detect_software(options, result);
  phase(options.logger, 2, "scanning_filesystem");
  discover_files(options, result);
  phase(options.logger, 3, "analyzing_data_sources");
  analyze_data_source(options, result);
  phase(options.logger, 4, "analyzing_templates");
  analyze_first_template(options, result);

  // The clock is read once more here, so the limit is checked only after the work and interrupts
  // no phase. The comparison is strict and unrounded: with a limit of 120, a run of 120.04 s
  // throws, though the message shows 120.0s. The throw discards the collected result.
  const double elapsed = std::chrono::duration<double>(options.clock() - started).count();
  if (elapsed > options.timeout) {
    throw core::ProbeTimeoutError(fmt::format("Probe exceeded {}s timeout after {:.1f}s", options.timeout, elapsed));
  }
  check_configuration(result);
  progress(options.logger, "Probe",
           {{"status", std::string(core::status_text(result.status))}, {"elapsed", fmt::format("{:.1f}s", elapsed)}});
  return result;
}

}  // namespace probe
