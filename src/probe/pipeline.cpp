#include "probe/pipeline.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "core/datetime.h"
#include "core/paths.h"
#include "core/storage.h"
#include "core/text.h"
#include "probe/assessment.h"
#include "probe/cadence.h"
#include "probe/classifier.h"
#include "probe/customer_pages.h"
#include "probe/filesystem.h"
#include "probe/findings_document.h"
#include "probe/opportunities.h"
#include "probe/progress.h"
#include "probe/readers/regular_file.h"
#include "probe/redaction.h"
#include "probe/savings.h"
#include "probe/summaries.h"
#include "probe/tabular.h"
#include "probe/tree.h"

namespace probe {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr unsigned MAX_PROFILING_THREADS = 2;

std::string profile_failure_warning(const fs::path& source, std::string_view failure_name) {
  const std::string extension = core::lower(core::file_extension(core::path_text(source.filename())));
  return "source_profile_failed: source=" + redact_path(core::path_text(source)) +
         " file_type=" + (extension.empty() ? "<none>" : extension) + " error=" + std::string(failure_name);
}

// What profiling one source gave: its profile, or the warning naming why there is none.
struct SourceOutcome {
  std::optional<core::ProbeSourceProfile> profile;
  std::string warning;
};

SourceOutcome profile_one_source(const core::DiscoveredFile& source) {
  scan_progress().sources_profiled.fetch_add(1, std::memory_order_relaxed);
  // One bad file must not end the scan: it becomes a warning naming only the kind of failure.
  // Discovery leaves out links that lead out of the root, but the tree may have changed since: the
  // opener refuses such a source, which then gets discovery's warning. Asked only on failure, since
  // a source that was read lies inside.
  const auto failed = [&](std::string_view failure_name) -> SourceOutcome {
    if (place_of(source.path, ReadRoot::current()) == Place::OUTSIDE)
      return {std::nullopt, outside_root_warning("source", source.path)};
    return {std::nullopt, profile_failure_warning(source.path, failure_name)};
  };
  try {
    auto bounded = profile_tabular_source_within_bounds(source.path);
    // A bound that bit is said once for the source, which it names only in its redacted form.
    const std::string caps = profile_caps_text(bounded.caps);
    if (caps.empty()) return {std::move(bounded.profile), {}};
    return {std::move(bounded.profile),
            "source_profile_capped: source=" + redact_path(core::path_text(source.path)) + " " + caps};
  } catch (const SourceProfileError& failure) {
    return failed(source_failure_name(failure.failure()));
  } catch (const std::bad_alloc&) {
    return failed("OutOfMemory");
  } catch (const std::exception&) {
    return failed("UnexpectedError");
  }
}

// Two threads at most: the machines the scan runs on are small, and every thread holds the whole
// of the source it reads, which for a large export is tens of megabytes.
std::size_t profiling_threads(std::size_t sources) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({cores, std::size_t{MAX_PROFILING_THREADS}, std::max<std::size_t>(sources, 1)});
}

}  // namespace

TemplateAnalysis template_placeholders(const std::vector<core::DiscoveredFile>& templates) {
  if (templates.empty()) return {};
  // A template that cannot be read only means no placeholders are shown.
  try {
    return analyze_template_within_bounds(templates.front().path);
  } catch (const std::exception&) {
    return {};
  }
}

ProfilingOutcome profile_sources(const std::vector<core::DiscoveredFile>& data_sources) {
  // Sources are profiled on a few threads at once, each result kept in its source's place.
  std::vector<SourceOutcome> outcomes(data_sources.size());
  std::atomic<std::size_t> next{0};
  const std::filesystem::path read_root = ReadRoot::current();
  const auto work = [&] {
    const ReadRoot reading(read_root);  // the helpers read no more than the caller may
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < data_sources.size();) {
      outcomes[i] = profile_one_source(data_sources[i]);
    }
  };
  std::vector<std::jthread> helpers;
  for (std::size_t extra = 1; extra < profiling_threads(data_sources.size()); ++extra) helpers.emplace_back(work);
  work();
  helpers.clear();  // joins

  ProfilingOutcome outcome;
  outcome.profiles.reserve(data_sources.size());
  for (auto& source : outcomes) {
    if (source.profile) outcome.profiles.push_back(std::move(*source.profile));
    if (!source.warning.empty()) outcome.warnings.push_back(std::move(source.warning));
  }
  return outcome;
}

namespace {

// ---- The stages, in the order the scan runs them ----

// The bounded directory inventory. It needs nothing from the other stages, so it is walked on its
// own thread beside discovery and profiling.
std::future<core::ProbeDirectoryInventory> start_inventory(const fs::path& resolved_root,
                                                           const LeftOutFolder& report_folder,
                                                           const AssessmentLimits& limits) {
  return std::async(std::launch::async, [&resolved_root, &report_folder, &limits] {
    return build_resolved_directory_inventory(resolved_root, report_folder, limits.include_cloud_dirs,
                                              limits.max_tree_entries, limits.max_depth);
  });
}

// The candidate files: data sources, templates, logos and business artifacts.
FileSystemScanResult discover(const fs::path& resolved_root, const LeftOutFolder& report_folder,
                              const AssessmentLimits& limits) {
  return scan_filesystem(resolved_root, limits.max_files, nullptr, limits.include_cloud_dirs, report_folder);
}

// The structural profile of every data source; a source that fails becomes a warning.
void profile(AssessmentResults& results) {
  auto profiling = profile_sources(results.discovery.data_sources);
  results.profiles = std::move(profiling.profiles);
  results.profile_warnings = std::move(profiling.warnings);
}

// Activity, schema comparison and cadences; the cadences only feed the scoring.
std::vector<CadencePattern> analyse(AssessmentResults& results) {
  results.activities = score_source_activity(results.discovery.data_sources);
  results.schema_comparisons = compare_source_schemas(results.profiles);
  return detect_cadences(results.discovery.data_sources);
}

// Savings estimates and the scoring of the workflows; gives the benchmark aggregate.
Json score(AssessmentResults& results, const std::vector<CadencePattern>& cadences) {
  const auto estimates = estimate_source_savings(results.profiles, results.activities, cadences);
  results.opportunities =
      score_opportunities(results.profiles, results.ranked_sources, cadences, results.activities, estimates);
  return build_benchmark_aggregate(estimates, results.opportunities);
}

// The placeholders of the newest template.
void read_template(AssessmentResults& results) {
  auto template_analysis = template_placeholders(results.discovery.templates);
  results.template_placeholders = std::move(template_analysis.placeholders);
  results.template_warning = std::move(template_analysis.capped_warning);
}

// The six JSON documents, each complete or absent. Every one after the findings derives from the
// findings in memory, never from the files.
void write_documents(AssessmentResults& results, const Json& benchmark_aggregate, ProbeAssessmentArtifacts& artifacts) {
  const FindingsDocuments findings(results);
  core::AtomicFileWriter tree_file(artifacts.tree_path);
  {
    core::AtomicFileWriter findings_file(artifacts.findings_path);
    artifacts.assessment = assessment_payload(findings.write_findings(findings_file, tree_file),
                                              artifacts.findings_path, artifacts.redacted_findings_path);
    findings_file.commit();
  }
  const Json manifest = discovery_pack_manifest(artifacts.assessment, artifacts);

  core::write_json_atomic(artifacts.assessment_path, artifacts.assessment);
  tree_file.commit();
  core::write_json_atomic(artifacts.benchmark_aggregate_path, benchmark_aggregate);
  findings.write_redacted(artifacts.redacted_findings_path);
  artifacts.tree = std::move(results.inventory);
  artifacts.findings = StoredDocument(artifacts.findings_path);
  artifacts.redacted_findings = StoredDocument(artifacts.redacted_findings_path);
  core::write_json_atomic(artifacts.discovery_pack_manifest_path, manifest);
}

// The operator's two summaries.
void write_summaries(const ProbeAssessmentArtifacts& artifacts) {
  core::write_text_file(artifacts.summary_markdown_path, summary_markdown(artifacts.assessment, artifacts));
  core::write_text_file(artifacts.summary_html_path, summary_html(artifacts.assessment, artifacts));
}

// The entry page links to its sibling files by bare name, so the folder can be moved or handed over whole.
ReportLinks report_links(const ProbeAssessmentArtifacts& artifacts) {
  return {core::path_text(artifacts.automation_surface_report_path.filename()),
          core::path_text(artifacts.summary_html_path.filename()),
          core::path_text(artifacts.presentation_html_path.filename()),
          core::path_text(artifacts.redacted_findings_path.filename())};
}

// The three customer pages.
void write_customer_pages(const ProbeAssessmentArtifacts& artifacts) {
  core::write_text_file(artifacts.view_discovery_path,
                        render_view_discovery_html(artifacts.assessment, report_links(artifacts)));
  core::write_text_file(artifacts.presentation_html_path, render_discovery_presentation_html(artifacts.assessment));
  core::write_text_file(artifacts.automation_surface_report_path,
                        render_automation_surface_report_html(artifacts.assessment));
}

}  // namespace

ProbeAssessmentArtifacts run_probe_assessment(const fs::path& root, const fs::path& out_dir,
                                              const AssessmentLimits& limits) {
  const ReportFolder folder(out_dir);
  return run_probe_assessment(root, folder, limits);
}

ProbeAssessmentArtifacts run_probe_assessment(const fs::path& root, const ReportFolder& out_dir,
                                              const AssessmentLimits& limits) {
  const fs::path resolved_root = core::resolve_root(root);
  const LeftOutFolder report_folder(out_dir.resolved());
  AssessmentResults results;
  results.root = core::path_text(resolved_root);
  Json benchmark_aggregate;
  {
    // The stages open only what lies inside the root, whatever a link says.
    const ReadRoot reading(resolved_root);
    auto inventory = start_inventory(resolved_root, report_folder, limits);
    results.discovery = discover(resolved_root, report_folder, limits);
    profile(results);
    results.inventory = inventory.get();
    results.ranked_sources = rank_sources(results.profiles);
    const auto cadences = analyse(results);
    benchmark_aggregate = score(results, cadences);
    results.scanned_at = core::utc_now();  // the time of the scan: once the analysis is done
    read_template(results);
  }

  ProbeAssessmentArtifacts artifacts = artifact_paths(out_dir.path());
  write_documents(results, benchmark_aggregate, artifacts);
  write_summaries(artifacts);
  write_customer_pages(artifacts);
  return artifacts;
}

}  // namespace probe
