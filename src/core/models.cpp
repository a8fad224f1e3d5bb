#include "core/models.h"

#include "core/text.h"

namespace core {

std::string_view status_text(ProbeStatus status) {
  switch (status) {
    case ProbeStatus::SUCCESS: return "success";
    case ProbeStatus::PARTIAL: return "partial";
    case ProbeStatus::FAILURE: return "failure";
  }
  return "failure";
}

Json to_jsonable(const std::filesystem::path& path) { return path_text(path); }

Json to_jsonable(const DateTime& time) { return to_iso(time); }

Json to_jsonable(const CountMap& counts) {
  Json out = Json::object();
  for (const auto& [key, count] : counts) out[key] = count;
  return out;
}

Json to_jsonable(const DiscoveredFile& f) {
  return Json{{"path", to_jsonable(f.path)},
              {"file_type", f.file_type},
              {"role", f.role},
              {"size_bytes", f.size_bytes},
              {"modified_at", to_jsonable(f.modified_at)}};
}

Json to_jsonable(const ProbeBusinessArtifact& a) {
  return Json{{"path", to_jsonable(a.path)},       {"kind", a.kind},
              {"label", a.label},                  {"implication", a.implication},
              {"size_bytes", a.size_bytes},        {"modified_at", to_jsonable(a.modified_at)}};
}

Json to_jsonable(const TemplatePlaceholder& p) {
  return Json{{"name", p.name}, {"context", to_jsonable(p.context)}};
}

Json to_jsonable(const ProbeTreeEntry& e) {
  return Json{{"path", e.path},           {"kind", e.kind},
              {"depth", e.depth},         {"extension", e.extension},
              {"size_bytes", e.size_bytes}, {"modified_at", to_jsonable(e.modified_at)}};
}

Json to_jsonable(const ProbeTreeSkip& s) { return Json{{"path", s.path}, {"reason", s.reason}}; }

Json to_jsonable(const ProbeDirectoryInventory& inv) {
  return Json{{"root", inv.root},
              {"redacted", inv.redacted},
              {"entries", to_jsonable(inv.entries)},
              {"skipped", to_jsonable(inv.skipped)},
              {"total_files", inv.total_files},
              {"total_dirs", inv.total_dirs},
              {"extension_counts", to_jsonable(inv.extension_counts)},
              {"size_buckets", to_jsonable(inv.size_buckets)}};
}

Json to_jsonable(const ProbeColumnProfile& c) {
  return Json{{"index", c.index},
              {"header", to_jsonable(c.header)},
              {"detected_type", c.detected_type},
              {"sample_values", to_jsonable(c.sample_values)},
              {"null_count", c.null_count},
              {"non_empty_count", c.non_empty_count},
              {"unique_count", c.unique_count},
              {"money_like_count", c.money_like_count},
              {"date_like_count", c.date_like_count},
              {"email_like_count", c.email_like_count},
              {"phone_like_count", c.phone_like_count},
              {"invoice_id_like_count", c.invoice_id_like_count}};
}

Json to_jsonable(const ProbeSheetProfile& s) {
  return Json{{"name", s.name},
              {"hidden", s.hidden},
              {"header_row_index", s.header_row_index},
              {"row_count", s.row_count},
              {"column_count", s.column_count},
              {"has_formulas", s.has_formulas},
              {"has_merged_cells", s.has_merged_cells},
              {"table_count", s.table_count},
              {"columns", to_jsonable(s.columns)}};
}

Json to_jsonable(const ProbeSourceProfile& p) {
  return Json{{"path", to_jsonable(p.path)},
              {"file_type", p.file_type},
              {"encoding", p.encoding},
              {"dialect", p.dialect},
              {"sheets", to_jsonable(p.sheets)}};
}

Json to_jsonable(const ProbeRankedSource& r) {
  return Json{{"path", to_jsonable(r.path)}, {"file_type", r.file_type}, {"role", r.role},
              {"score", r.score},            {"readiness", r.readiness}, {"reasons", to_jsonable(r.reasons)}};
}

Json to_jsonable(const ProbeOpportunity& o) {
  return Json{{"workflow", o.workflow},
              {"readiness", o.readiness},
              {"score", o.score},
              {"source_path", to_jsonable(o.source_path)},
              {"finding_codes", to_jsonable(o.finding_codes)},
              {"next_actions", to_jsonable(o.next_actions)},
              {"facts", to_jsonable(o.facts)},
              {"source_activity", o.source_activity},
              {"source_activity_score", to_jsonable(o.source_activity_score)},
              {"estimated_monthly_hours", to_jsonable(o.estimated_monthly_hours)},
              {"estimated_runs_per_month", to_jsonable(o.estimated_runs_per_month)},
              {"estimated_minutes_per_run", to_jsonable(o.estimated_minutes_per_run)},
              {"savings_assumption", o.savings_assumption}};
}

}  // namespace core
