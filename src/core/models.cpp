/*
 * Turns probe records into JSON in two forms: a Json document held in memory, and text sent
 * straight to a JsonText writer. Records that need both forms list their keys once, in an
 * add_fields template whose first argument is a sink; one sink builds a document, one writes text
 * and one merely counts. Nested vectors and records come back through the same overloads, so both
 * forms share key names and order. The remaining records have the document form alone and build it
 * by hand with JsonObjectBuilder.
 */
#include "core/models.h"

#include <type_traits>

#include "core/json_text.h"
#include "core/text.h"

namespace core {

std::string_view status_text(ProbeStatus status) {
  // The switch has no default, so a compiler can warn when a new status is not handled. The return
  // after it covers a value outside the enum, which then reads as "failure".
  switch (status) {
    case ProbeStatus::SUCCESS:
      return "success";
    case ProbeStatus::PARTIAL:
      return "partial";
    case ProbeStatus::FAILURE:
      return "failure";
  }
  return "failure";
}

Json to_jsonable(const std::filesystem::path& path) { return path_text(path); }

Json to_jsonable(const DateTime& time) { return to_iso(time); }

// CountMap is a vector of pairs, and this overload wins over the vector template in the header,
// which would try to build an array and find no conversion for a pair. The result is one object in
// vector order: {"a", 1}, {"b", 2} becomes {"a": 1, "b": 2}.
Json to_jsonable(const CountMap& counts) {
  JsonObjectBuilder out(counts.size());
  for (const auto& [key, count] : counts) out.add(key, count);
  return out.take();
}

namespace {

// The members of the records that come by the thousand, in document order, for both ways of
// writing them: as a document (to_jsonable) and as text (write_json_text).
template <typename Fields>
void add_fields(Fields& out, const DiscoveredFile& f) {
  // Each call chains on the sink that add returns, so any type passed as Fields must return itself
  // from add. Reordering or renaming a key here changes the document and the text together.
  out.add("path", f.path)
      .add("file_type", f.file_type)
      .add("role", f.role)
      .add("size_bytes", f.size_bytes)
      .add("modified_at", f.modified_at);
}

template <typename Fields>
void add_fields(Fields& out, const ProbeTreeEntry& e) {
  // An absent modified_at still gets its key, with null as the value, so every entry has the same
  // six members.
  out.add("path", e.path)
      .add("kind", e.kind)
      .add("depth", e.depth)
      .add("extension", e.extension)
      .add("size_bytes", e.size_bytes)
      .add("modified_at", e.modified_at);
}

template <typename Fields>
void add_fields(Fields& out, const ProbeTreeSkip& s) {
  out.add("path", s.path).add("reason", s.reason);
}

template <typename Fields>
void add_fields(Fields& out, const ProbeColumnProfile& c) {
  // The optional header becomes null when absent, and sample_values stays in the output as an
  // array even when it is empty.
  out.add("index", c.index)
      .add("header", c.header)
      .add("detected_type", c.detected_type)
      .add("sample_values", c.sample_values)
      .add("null_count", c.null_count)
      .add("non_empty_count", c.non_empty_count)
      .add("unique_count", c.unique_count)
      .add("money_like_count", c.money_like_count)
      .add("date_like_count", c.date_like_count)
      .add("email_like_count", c.email_like_count)
      .add("phone_like_count", c.phone_like_count)
      .add("invoice_id_like_count", c.invoice_id_like_count);
}

template <typename Fields>
void add_fields(Fields& out, const ProbeSheetProfile& s) {
  // The columns go through the sink's vector handling, which calls add_fields again for each
  // column profile.
  out.add("name", s.name)
      .add("hidden", s.hidden)
      .add("header_row_index", s.header_row_index)
      .add("row_count", s.row_count)
      .add("column_count", s.column_count)
      .add("has_formulas", s.has_formulas)
      .add("has_merged_cells", s.has_merged_cells)
      .add("table_count", s.table_count)
      .add("columns", s.columns);
}

template <typename Fields>
void add_fields(Fields& out, const ProbeSourceProfile& p) {
  out.add("path", p.path)
      .add("file_type", p.file_type)
      .add("encoding", p.encoding)
      .add("dialect", p.dialect)
      .add("sheets", p.sheets);
}

template <typename Fields>
void add_fields(Fields& out, const ProbeRankedSource& r) {
  out.add("path", r.path)
      .add("file_type", r.file_type)
      .add("role", r.role)
      .add("score", r.score)
      .add("readiness", r.readiness)
      .add("reasons", r.reasons);
}

// Members added to a document being built.
class DocumentFields {
 public:
  // The member count is known before the first add, so the builder can reserve its room once.
  explicit DocumentFields(std::size_t members) : builder_(members) {}
  template <typename T>
  DocumentFields& add(std::string_view key, const T& value) {
    // Numbers, booleans and strings go to the builder as they are. The bool case depends on this:
    // to_jsonable(bool) would be ambiguous between the double and the int64 overloads and would
    // not compile.
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
      builder_.add(std::string(key), value);
    } else {
      builder_.add(std::string(key), to_jsonable(value));
    }
    return *this;
  }
  Json take() { return builder_.take(); }

 private:
  JsonObjectBuilder builder_;
};

// Counts the members add_fields adds, for the room a document reserves up front.
struct FieldCount {
  std::size_t members = 0;
  // Takes the same arguments as the other sinks but converts nothing, so the counting pass costs
  // little. A nested list counts as one member, however many items it holds.
  template <typename T>
  FieldCount& add(std::string_view /*key*/, const T& /*value*/) {
    ++members;
    return *this;
  }
};

template <typename Record>
Json record_document(const Record& record) {
  // The same add_fields runs twice, first to count and then to fill. A ProbeTreeSkip counts 2 and
  // a DiscoveredFile 5, so the reserved size follows add_fields without a number to maintain by
  // hand.
  FieldCount count;
  add_fields(count, record);
  DocumentFields fields(count.members);
  add_fields(fields, record);
  return fields.take();
}

// These overloads need the exact field type. A plain int field, for example, would match the
// Record template below better than the int64 overload, and would then fail to compile for lack of
// an add_fields.
void write_value(JsonText& out, const std::string& text) { out.string(text); }
void write_value(JsonText& out, std::int64_t value) { out.integer(value); }
void write_value(JsonText& out, bool value) { out.boolean(value); }
void write_value(JsonText& out, double value) { out.real(value); }
void write_value(JsonText& out, const std::filesystem::path& path) { out.string(path_text(path)); }
void write_value(JsonText& out, const DateTime& time) { out.string(to_iso(time)); }
// Anything else is a record, written with its members.
template <typename Record>
void write_value(JsonText& out, const Record& record);

// More specialised than the Record template, so an optional lands here and its content is
// dispatched again by its own type.
template <typename T>
void write_value(JsonText& out, const std::optional<T>& value) {
  if (value) {
    write_value(out, *value);
  } else {
    out.null();
  }
}

// Items may be strings or whole records; the Record template is declared above so that this loop
// can find it. An empty vector still opens and closes its array.
template <typename T>
void write_value(JsonText& out, const std::vector<T>& items) {
  out.begin_array();
  for (const auto& item : items) write_value(out, item);
  out.end_array();
}

// Members written as text.
class TextFields {
 public:
  // Keeps a reference, so the writer must outlive this object; write_record creates it on the
  // stack for one record.
  explicit TextFields(JsonText& out) : out_(out) {}
  template <typename T>
  TextFields& add(std::string_view key, const T& value) {
    // The key must go out before its value, because the text is written in call order and nothing
    // is buffered here.
    out_.key(key);
    write_value(out_, value);
    return *this;
  }

 private:
  JsonText& out_;
};

template <typename Record>
void write_record(JsonText& out, const Record& record) {
  out.begin_object();
  TextFields fields(out);
  add_fields(fields, record);
  out.end_object();
}

// Closes the recursion: a source profile's sheets, and each sheet's columns, arrive here from the
// vector overload and go back through write_record and add_fields.
template <typename Record>
void write_value(JsonText& out, const Record& record) {
  write_record(out, record);
}

}  // namespace

// Plain overloads rather than the template itself, so that the header's vector and optional
// templates can call them for nested records.
Json to_jsonable(const DiscoveredFile& f) { return record_document(f); }
Json to_jsonable(const ProbeTreeEntry& e) { return record_document(e); }
Json to_jsonable(const ProbeTreeSkip& s) { return record_document(s); }
Json to_jsonable(const ProbeColumnProfile& c) { return record_document(c); }
Json to_jsonable(const ProbeSheetProfile& s) { return record_document(s); }
Json to_jsonable(const ProbeSourceProfile& p) { return record_document(p); }
Json to_jsonable(const ProbeRankedSource& r) { return record_document(r); }

void write_json_text(JsonText& out, const DiscoveredFile& file) { write_record(out, file); }
void write_json_text(JsonText& out, const ProbeTreeEntry& entry) { write_record(out, entry); }
void write_json_text(JsonText& out, const ProbeTreeSkip& skip) { write_record(out, skip); }
void write_json_text(JsonText& out, const ProbeSourceProfile& profile) { write_record(out, profile); }
void write_json_text(JsonText& out, const ProbeRankedSource& source) { write_record(out, source); }

// The number given to the builder is counted by hand here and in the functions below, so it should
// change along with the add calls.
Json to_jsonable(const ProbeBusinessArtifact& a) {
  return JsonObjectBuilder(6)
      .add("path", to_jsonable(a.path))
      .add("kind", a.kind)
      .add("label", a.label)
      .add("implication", a.implication)
      .add("size_bytes", a.size_bytes)
      .add("modified_at", to_jsonable(a.modified_at))
      .take();
}

Json to_jsonable(const TemplatePlaceholder& p) {
  return JsonObjectBuilder(2).add("name", p.name).add("context", to_jsonable(p.context)).take();
}

// The root is already a string, unlike the path fields of other records, so it needs no
// conversion. Entries and skips become arrays, while the two count maps become objects.
Json to_jsonable(const ProbeDirectoryInventory& inv) {
  return JsonObjectBuilder(8)
      .add("root", inv.root)
      .add("redacted", inv.redacted)
      .add("entries", to_jsonable(inv.entries))
      .add("skipped", to_jsonable(inv.skipped))
      .add("total_files", inv.total_files)
      .add("total_dirs", inv.total_dirs)
      .add("extension_counts", to_jsonable(inv.extension_counts))
      .add("size_buckets", to_jsonable(inv.size_buckets))
      .take();
}

// The optional estimates stay null when absent, which keeps "no estimate" distinct from an
// estimate of 0.
Json to_jsonable(const ProbeOpportunity& o) {
  return JsonObjectBuilder(13)
      .add("workflow", o.workflow)
      .add("readiness", o.readiness)
      .add("score", o.score)
      .add("source_path", to_jsonable(o.source_path))
      .add("finding_codes", to_jsonable(o.finding_codes))
      .add("next_actions", to_jsonable(o.next_actions))
      .add("facts", to_jsonable(o.facts))
      .add("source_activity", o.source_activity)
      .add("source_activity_score", to_jsonable(o.source_activity_score))
      .add("estimated_monthly_hours", to_jsonable(o.estimated_monthly_hours))
      .add("estimated_runs_per_month", to_jsonable(o.estimated_runs_per_month))
      .add("estimated_minutes_per_run", to_jsonable(o.estimated_minutes_per_run))
      .add("savings_assumption", o.savings_assumption)
      .take();
}

Json to_jsonable(const InstalledSoftware& s) {
  return JsonObjectBuilder(4)
      .add("name", s.name)
      .add("version", to_jsonable(s.version))
      .add("install_path", to_jsonable(s.install_path))
      .add("company_file_path", to_jsonable(s.company_file_path))
      .take();
}

// Here detected_type comes after sample_values, the reverse of ProbeColumnProfile, so the two
// column records cannot share one key list.
Json to_jsonable(const ColumnInfo& c) {
  return JsonObjectBuilder(4)
      .add("index", c.index)
      .add("header", to_jsonable(c.header))
      .add("sample_values", to_jsonable(c.sample_values))
      .add("detected_type", c.detected_type)
      .take();
}

// Gives an object keyed by each pair's first element rather than an array. The column's own header
// is written separately inside the value and may be null.
Json to_jsonable(const ColumnMap& columns) {
  JsonObjectBuilder out(columns.size());
  for (const auto& [key, column] : columns) out.add(key, to_jsonable(column));
  return out.take();
}

// The three lists of discovered files share one element conversion, so their items have identical
// keys. Empty lists are written as empty arrays and absent optionals as null, so all sixteen keys
// appear even for a run that found nothing.
Json to_jsonable(const ProbeResult& r) {
  return JsonObjectBuilder(16)
      .add("status", std::string(status_text(r.status)))
      .add("scanned_at", to_jsonable(r.scanned_at))
      .add("installed_software", to_jsonable(r.installed_software))
      .add("quickbooks_found", r.quickbooks_found)
      .add("quickbooks_company_file", to_jsonable(r.quickbooks_company_file))
      .add("invoice_templates", to_jsonable(r.invoice_templates))
      .add("data_sources", to_jsonable(r.data_sources))
      .add("logo_files", to_jsonable(r.logo_files))
      .add("business_artifacts", to_jsonable(r.business_artifacts))
      .add("columns", to_jsonable(r.columns))
      .add("template_placeholders", to_jsonable(r.template_placeholders))
      .add("business_name", to_jsonable(r.business_name))
      .add("email_address", to_jsonable(r.email_address))
      .add("warnings", to_jsonable(r.warnings))
      .add("errors", to_jsonable(r.errors))
      .add("total_scanned", r.total_scanned)
      .take();
}

}  // namespace core
