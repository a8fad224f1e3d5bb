/*
 * Runs the assessment of one scan root as a single pass and writes its reports.
 * run_probe_assessment gathers the inventory, the discovered files and the results of each
 * analysis stage in one AssessmentResults, which findings_payload turns into the findings
 * document. The assessment and the redacted copy derive from that document, and the summaries and
 * pages are rendered from the assessment. Stages run in dependency order, since savings need
 * activity and cadences, and opportunities need savings too. A source that cannot be profiled
 * becomes a warning, while a failure outside profiling and template analysis ends the run.
 */
#include "probe/reports.h"

#include <algorithm>
#include <unordered_map>

#include "core/storage.h"
#include "core/paths.h"
#include "core/text.h"
#include "probe/assessment.h"
#include "probe/cadence.h"
#include "probe/classifier.h"
#include "probe/customer_pages.h"
#include "probe/opportunities.h"
#include "probe/progress.h"
#include "probe/redaction.h"
#include "probe/savings.h"
#include "probe/summaries.h"
#include "probe/tabular.h"
#include "probe/template.h"
#include "probe/tree.h"

namespace probe {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Sort position for a file with no rank. It must stay above every real rank index, because
// ordered_data_sources compares the two directly to put unranked files last.
constexpr std::int64_t UNRANKED_POSITION = 10000;

// Upper case with hyphens for underscores: missing_customer_name gives MISSING-CUSTOMER-NAME.
std::string finding_code(std::string_view code) {
  // The prefix is added to whatever code comes in, so missing_customer_name leaves as
  // PROBE-MISSING-CUSTOMER-NAME. An empty code gives the bare prefix.
  std::string out = "PROBE-";
  for (char c : code) {
    if (c == '_') {
      out += '-';
    } else {
      // Only ASCII letters are shifted, by the fixed distance of 32 between the cases ('a' is 97,
      // 'A' is 65). Digits and other bytes pass through, and the result does not depend on the
      // locale.
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
  }
  return out;
}

// The separator goes only between items: none for a single item, and an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Starting from an explicit array makes an empty list come out as [] rather than null, so readers
// of the document can iterate it without a check.
Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

std::string profile_failure_warning(const fs::path& source, std::string_view failure_name) {
  const std::string extension = core::lower(core::file_extension(core::path_text(source.filename())));
  return "source_profile_failed: source=" + redact_path(core::path_text(source)) +
         " file_type=" + (extension.empty() ? "<none>" : extension) + " error=" + std::string(failure_name);
}

// Each data source in findings order, followed by its activity figures when it has them.
Json data_source_payloads(const std::vector<core::DiscoveredFile>& data_sources, const AssessmentResults& results) {
  // Index from path text to activity, to avoid a search per file. The pointers refer to
  // results.activities, which outlives this call. If two activities share a path, the later one is
  // used.
  std::unordered_map<std::string, const SourceActivity*> activity_by_path;
  for (const auto& activity : results.activities) activity_by_path[core::path_text(activity.path)] = &activity;
  Json payloads = Json::array();
  for (const auto* file : ordered_data_sources(data_sources, results.ranked_sources)) {
    Json payload = core::to_jsonable(*file);
    // A file without an activity record keeps its plain payload: the four keys are absent, not
    // null.
    if (const auto found = activity_by_path.find(core::path_text(file->path)); found != activity_by_path.end()) {
      payload["activity_status"] = found->second->status;
      payload["activity_score"] = found->second->score;
      payload["activity_age_days"] = found->second->age_days;
      payload["related_edits_90d"] = found->second->related_edits_90d;
    }
    payloads.push_back(std::move(payload));
  }
  return payloads;
}

// The profile whose columns the findings show: the top-ranked invoice source's, else (when no
// source looks like an invoice list) the first profiled one.
const core::ProbeSourceProfile* top_invoice_profile(const std::vector<core::ProbeSourceProfile>& profiles,
                                                    const std::vector<core::ProbeRankedSource>& ranked_sources) {
  // The search takes the first match, so it relies on ranked_sources being sorted best first.
  const auto invoice = std::find_if(ranked_sources.begin(), ranked_sources.end(),
                                    [](const core::ProbeRankedSource& source) { return source.role == "invoice"; });
  if (invoice == ranked_sources.end()) return profiles.empty() ? nullptr : &profiles.front();
  const std::string wanted = core::path_text(invoice->path);
  const auto found = std::find_if(profiles.begin(), profiles.end(), [&](const core::ProbeSourceProfile& profile) {
    return core::path_text(profile.path) == wanted;
  });
  // A ranked invoice source with no matching profile gives null, not the first profile. The
  // fallback above applies only when nothing is ranked as an invoice, so columns of an unrelated
  // source never stand in for a known invoice list.
  return found == profiles.end() ? nullptr : &*found;
}

// The entry page links to its sibling files by bare name, so the folder can be moved or handed over whole.
ReportLinks report_links(const ProbeAssessmentArtifacts& artifacts) {
  // The four names are passed by position and are all strings, so swapping two would compile and
  // send links to the wrong page. The findings link goes to the redacted file, not the full one.
  return {core::path_text(artifacts.automation_surface_report_path.filename()),
          core::path_text(artifacts.summary_html_path.filename()),
          core::path_text(artifacts.presentation_html_path.filename()),
          core::path_text(artifacts.redacted_findings_path.filename())};
}

}  // namespace

// Gives an empty object, never null, when there is no profile to show or its best sheet is
// missing, so the "columns" key has the same type in each findings document.
Json columns_payload(const std::vector<core::ProbeSourceProfile>& profiles,
                     const std::vector<core::ProbeRankedSource>& ranked_sources) {
  Json columns = Json::object();
  const auto* profile = top_invoice_profile(profiles, ranked_sources);
  const auto* sheet = profile ? best_sheet(*profile) : nullptr;
  if (!sheet) return columns;
  for (const auto& column : sheet->columns) {
    Json payload = core::to_jsonable(column);
    // Sample values are replaced by an empty list before the column is stored, so this object
    // carries the column's structure without cell contents.
    payload["sample_values"] = Json::array();
    // A column without a header is keyed by its index: index 3 gives "col_3". A header that is
    // present but empty is used as it is.
    const std::string key = column.header ? *column.header : "col_" + std::to_string(column.index);
    columns[key] = std::move(payload);  // a repeated key keeps its first position
  }
  return columns;
}

std::vector<core::TemplatePlaceholder> template_placeholders(const std::vector<core::DiscoveredFile>& templates) {
  // Guards front() below, which is undefined on an empty vector. Only the first template is
  // analysed, however many were discovered.
  if (templates.empty()) return {};
  // A template that cannot be read only means no placeholders are shown.
  try {
    return analyze_template(templates.front().path);
  } catch (const std::exception&) {
    return {};
  }
}

ProfilingOutcome profile_sources(const std::vector<core::DiscoveredFile>& data_sources) {
  ProfilingOutcome outcome;
  for (const auto& source : data_sources) {
    // Counted before the attempt, so failed sources advance the progress figure too and it reaches
    // the number of data sources. Relaxed order is enough for a counter that publishes no other
    // data.
    scan_progress().sources_profiled.fetch_add(1, std::memory_order_relaxed);
    // One bad file must not end the scan: it becomes a warning naming only the kind of failure.
    try {
      // A profile is appended only after profiling has returned, so a failure leaves no partial
      // entry. Each source therefore adds either one profile or one warning, and both lists keep
      // discovery order.
      outcome.profiles.push_back(profile_tabular_source(source.path));
    } catch (const SourceProfileError& failure) {
      outcome.warnings.push_back(profile_failure_warning(source.path, source_failure_name(failure.failure())));
    } catch (const std::bad_alloc&) {
      // This handler has to stand before the std::exception one, which would also catch bad_alloc
      // and report it as UnexpectedError. The exception's own text is left out in all three
      // handlers, as it could carry paths or file contents.
      outcome.warnings.push_back(profile_failure_warning(source.path, "OutOfMemory"));
    } catch (const std::exception&) {
      outcome.warnings.push_back(profile_failure_warning(source.path, "UnexpectedError"));
    }
  }
  return outcome;
}

Json ProbeAssessmentArtifacts::to_dict() const {
  // Only the paths are exported; the documents held in memory are not part of this object. The
  // keys are independent of the file names, so renaming a file leaves them unchanged.
  return Json{{"findings", core::path_text(findings_path)},
              {"assessment", core::path_text(assessment_path)},
              {"tree", core::path_text(tree_path)},
              {"benchmark_aggregate", core::path_text(benchmark_aggregate_path)},
              {"redacted_findings", core::path_text(redacted_findings_path)},
              {"discovery_pack_manifest", core::path_text(discovery_pack_manifest_path)},
              {"summary_markdown", core::path_text(summary_markdown_path)},
              {"summary_html", core::path_text(summary_html_path)},
              {"view_discovery", core::path_text(view_discovery_path)},
              {"presentation_html", core::path_text(presentation_html_path)},
              {"automation_surface_report", core::path_text(automation_surface_report_path)}};
}

// Joins names only and touches no disk, so it can be called before the folder exists. The file
// names are set here alone: the writer and report_links both take them from these fields.
ProbeAssessmentArtifacts artifact_paths(const fs::path& out_dir) {
  ProbeAssessmentArtifacts artifacts;
  artifacts.findings_path = out_dir / "findings.json";
  artifacts.assessment_path = out_dir / "assessment.json";
  artifacts.tree_path = out_dir / "tree.json";
  artifacts.benchmark_aggregate_path = out_dir / "benchmark-aggregate.json";
  artifacts.redacted_findings_path = out_dir / "redacted-findings.json";
  artifacts.discovery_pack_manifest_path = out_dir / "discovery-pack-manifest.json";
  artifacts.summary_markdown_path = out_dir / "DISCOVERY_SUMMARY.md";
  artifacts.summary_html_path = out_dir / "DISCOVERY_SUMMARY.html";
  artifacts.view_discovery_path = out_dir / "VIEW_DISCOVERY.html";
  artifacts.presentation_html_path = out_dir / "DISCOVERY_PRESENTATION.html";
  artifacts.automation_surface_report_path = out_dir / "AUTOMATION_SURFACE_REPORT.html";
  return artifacts;
}

std::vector<const core::DiscoveredFile*> ordered_data_sources(const std::vector<core::DiscoveredFile>& data_sources,
                                                       const std::vector<core::ProbeRankedSource>& ranked_sources) {
  std::unordered_map<std::string, std::int64_t> rank_of;
  for (std::size_t i = 0; i < ranked_sources.size(); ++i) {
    // emplace ignores a key that is already there, so a path ranked twice keeps its first, better
    // position.
    rank_of.emplace(core::path_text(ranked_sources[i].path), static_cast<std::int64_t>(i));
  }
  struct Keyed {
    std::int64_t position;
    const core::DiscoveredFile* file;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(data_sources.size());
  for (const auto& file : data_sources) {
    const auto found = rank_of.find(core::path_text(file.path));
    // The pointer refers to the caller's vector, not to a copy, so the returned list is valid only
    // while data_sources lives and is not resized.
    keyed.push_back({found == rank_of.end() ? UNRANKED_POSITION : found->second, &file});
  }
  // Rank decides first and age only breaks ties, which in practice orders the unranked files. With
  // C at rank 0, B at rank 1, and A (January) and D (March) unranked, the result is C, B, A, D.
  // The stable sort keeps discovery order for equal times, so the same input gives the same
  // document.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.position != b.position) return a.position < b.position;
    return a.file->modified_at < b.file->modified_at;
  });
  std::vector<const core::DiscoveredFile*> ordered;
  ordered.reserve(keyed.size());
  for (const auto& item : keyed) ordered.push_back(item.file);
  return ordered;
}

Json findings_from_opportunities(const std::vector<core::ProbeOpportunity>& opportunities) {
  Json findings = Json::array();
  for (const auto& opportunity : opportunities) {
    if (opportunity.readiness == "ready") continue;
    for (const auto& code : opportunity.finding_codes) {
      // Each code becomes its own finding, while message and hint come from the opportunity and
      // repeat. An opportunity with two codes and the next actions "a" and "b" gives two findings,
      // both with the hint "a; b".
      findings.push_back(Json{{"code", finding_code(code)},
                              {"message", opportunity.workflow + " is " + opportunity.readiness + "."},
                              {"hint", join(opportunity.next_actions, "; ")}});
    }
  }
  if (findings.empty()) {
    findings.push_back(Json{{"code", "PROBE-READY"}, {"message", "Probe found at least one ready automation path."}});
  }
  return findings;
}

std::vector<std::string> tree_guardrail_warnings(const core::ProbeDirectoryInventory& inventory) {
  // Reasons are compared as exact text with those the inventory records, so a reason renamed there
  // would silence its warning. any_of stops at the first match, which keeps it to one warning per
  // limit however many entries were skipped.
  const auto has_reason = [&](std::string_view reason) {
    return std::any_of(inventory.skipped.begin(), inventory.skipped.end(),
                       [&](const core::ProbeTreeSkip& skip) { return skip.reason == reason; });
  };
  std::vector<std::string> warnings;
  if (has_reason("max_entries_exceeded")) {
    warnings.emplace_back("Directory inventory hit max_entries_exceeded; narrow --root or raise --max-tree-entries.");
  }
  if (has_reason("max_depth_exceeded")) {
    warnings.emplace_back("Directory inventory hit max_depth_exceeded; narrow --root or raise --max-depth.");
  }
  return warnings;
}

// Lets callers look up keys without checking the type first: null, a list or a plain value all
// become an empty object.
Json json_dict(const Json& value) { return value.is_object() ? value : Json::object(); }

std::vector<std::string> json_string_list(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    // Strings are taken as they are, without quotes; other items become their JSON text, so 3
    // gives "3" and null gives "null". No item is dropped, and the output has as many entries as
    // the input list.
    out.push_back(item.is_string() ? item.get<std::string>() : core::encode_json(item, core::JSON_SPACED));
  }
  return out;
}

std::vector<std::string> profile_failure_warnings(const Json& warnings) {
  std::vector<std::string> failures;
  // The list is built for this call, so its items can be moved out without touching the JSON
  // passed in.
  for (auto& warning : json_string_list(warnings)) {
    // The marker may stand anywhere in the text, so a warning that had something put in front of
    // it is still found.
    if (warning.find("source_profile_failed") != std::string::npos) failures.push_back(std::move(warning));
  }
  return failures;
}

Json findings_payload(const AssessmentResults& results) {
  const auto& discovery = results.discovery;
  // Copied because results is const and the list grows. The order in the document is discovery,
  // then profiling, then the tree limits.
  std::vector<std::string> warnings = discovery.warnings;
  warnings.insert(warnings.end(), results.profile_warnings.begin(), results.profile_warnings.end());
  for (auto& warning : tree_guardrail_warnings(results.inventory)) warnings.push_back(std::move(warning));

  Json placeholders = Json::array();
  for (const auto& placeholder : results.template_placeholders) {
    // A placeholder without context gets an empty string, so the key is present for each entry.
    placeholders.push_back(Json{{"name", placeholder.name}, {"context", placeholder.context.value_or("")}});
  }

  Json findings = Json::object();
  findings["schema"] = PROBE_SCHEMA;
  findings["schema_version"] = PROBE_SCHEMA_VERSION;
  // One profiled source is enough for "success", even when others failed; those show up only in
  // the warnings. No profile at all, including a scan that found no data sources, gives "partial".
  findings["status"] = results.profiles.empty() ? "partial" : "success";
  findings["scanned_at"] = core::to_iso(results.scanned_at);
  // Marks this as the full document. The redacted version is derived from it separately by
  // redacted_payload.
  findings["redacted"] = false;
  findings["source_policy"] = "Local structure metadata only; raw rows are inspected in memory and excluded.";
  findings["root"] = results.root;
  findings["tree"] = core::to_jsonable(results.inventory);
  findings["data_sources"] = data_source_payloads(discovery.data_sources, results);
  findings["invoice_templates"] = core::to_jsonable(discovery.templates);
  findings["logo_files"] = core::to_jsonable(discovery.logos);
  findings["business_artifacts"] = core::to_jsonable(discovery.business_artifacts);
  findings["columns"] = columns_payload(results.profiles, results.ranked_sources);
  findings["template_placeholders"] = std::move(placeholders);
  findings["source_profiles"] = core::to_jsonable(results.profiles);
  findings["schema_comparisons"] = core::to_jsonable(results.schema_comparisons);
  findings["ranked_sources"] = core::to_jsonable(results.ranked_sources);
  findings["opportunities"] = core::to_jsonable(results.opportunities);
  findings["findings"] = findings_from_opportunities(results.opportunities);
  findings["warnings"] = text_list(warnings);
  findings["errors"] = Json::array();
  findings["total_scanned"] = discovery.total_scanned;
  return findings;
}

ProbeAssessmentArtifacts run_probe_assessment(const fs::path& root, const fs::path& out_dir,
                                              const AssessmentLimits& limits) {
  const fs::path resolved_root = core::resolve_root(root);
  // Done before any scanning, so a folder that cannot be created ends the run at once instead of
  // after a long scan. An existing folder is accepted.
  fs::create_directories(out_dir);
  ProbeAssessmentArtifacts artifacts = artifact_paths(out_dir);

  AssessmentResults results;
  results.root = core::path_text(resolved_root);
  results.inventory =
      build_directory_inventory(resolved_root, limits.include_cloud_dirs, limits.max_tree_entries, limits.max_depth);
  results.discovery = scan_filesystem(resolved_root, limits.max_files, nullptr, limits.include_cloud_dirs);
  // Discovery must have finished, as its data sources are the input here. The result is split into
  // profiles, which feed the ranking and later stages, and warnings, which only reach the findings
  // document.
  auto profiling = profile_sources(results.discovery.data_sources);
  results.profiles = std::move(profiling.profiles);
  results.profile_warnings = std::move(profiling.warnings);
  results.ranked_sources = rank_sources(results.profiles);
  results.activities = score_source_activity(results.discovery.data_sources);
  results.schema_comparisons = compare_source_schemas(results.profiles);
  const auto cadences = detect_cadences(results.discovery.data_sources);
  // Takes activity and cadences together, since a stale source is left out of the savings and a
  // cadence sets the runs per month. The estimates stay local: they feed the opportunities and the
  // benchmark file but are not stored in results.
  const auto estimates = estimate_source_savings(results.profiles, results.activities, cadences);
  results.opportunities = score_opportunities(results.profiles, cadences, results.activities, estimates);
  const Json benchmark_aggregate = build_benchmark_aggregate(estimates, results.opportunities);
  // Stamped after the analysis, so it marks the end of the scan rather than its start.
  results.scanned_at = core::utc_now();
  results.template_placeholders = template_placeholders(results.discovery.templates);

  // Must come before the move on the next line, because the document includes the inventory and
  // its limit warnings; afterwards results.inventory is no longer usable.
  artifacts.findings = findings_payload(results);
  artifacts.tree = std::move(results.inventory);
  // Every later document derives from the findings in memory, never from the files.
  artifacts.assessment =
      assessment_payload(artifacts.findings, artifacts.findings_path, artifacts.redacted_findings_path);
  const Json manifest = discovery_pack_manifest(artifacts.assessment, artifacts);
  artifacts.redacted_findings = redacted_payload(artifacts.findings);

  // Writing starts only once the JSON documents have been built, so a failure in the analysis
  // leaves the earlier reports in the folder untouched. A failure between two writes leaves the
  // files already written in place.
  core::write_json_atomic(artifacts.findings_path, artifacts.findings);
  core::write_json_atomic(artifacts.assessment_path, artifacts.assessment);
  // Taken from the findings rather than serialised again, so the tree file and the findings'
  // "tree" key hold the same content.
  core::write_json_atomic(artifacts.tree_path, artifacts.findings["tree"]);
  core::write_json_atomic(artifacts.benchmark_aggregate_path, benchmark_aggregate);
  core::write_json_atomic(artifacts.redacted_findings_path, artifacts.redacted_findings);
  core::write_json_atomic(artifacts.discovery_pack_manifest_path, manifest);
  // These texts are rendered one by one as they are written, all from the assessment in memory.
  // They come after the JSON files, so a rendering failure still leaves the data on disk.
  core::write_text_file(artifacts.summary_markdown_path, summary_markdown(artifacts.assessment, artifacts));
  core::write_text_file(artifacts.summary_html_path, summary_html(artifacts.assessment, artifacts));
  core::write_text_file(artifacts.view_discovery_path,
                        render_view_discovery_html(artifacts.assessment, report_links(artifacts)));
  core::write_text_file(artifacts.presentation_html_path, render_discovery_presentation_html(artifacts.assessment));
  core::write_text_file(artifacts.automation_surface_report_path,
                        render_automation_surface_report_html(artifacts.assessment));
  return artifacts;
}

}  // namespace probe
