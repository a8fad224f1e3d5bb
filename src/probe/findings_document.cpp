#include "probe/findings_document.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/text.h"
#include "probe/artifacts.h"
#include "probe/classifier.h"
#include "probe/redaction.h"
#include "probe/tree.h"

namespace probe {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr std::int64_t UNRANKED_POSITION = 10000;

// Upper case with hyphens for underscores: missing_customer_name gives MISSING-CUSTOMER-NAME.
std::string finding_code(std::string_view code) {
  std::string out = "PROBE-";
  for (char c : code) {
    if (c == '_') {
      out += '-';
    } else {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Takes a findings document member by member, in order. The lists that grow with the number of data
// sources come an item at a time, so a taker that encodes as it goes never holds them whole.
class FindingsTaker {
 public:
  virtual ~FindingsTaker() = default;
  virtual void member(std::string_view key, Json value) = 0;
  virtual void list(std::string_view key, std::size_t size, const std::function<Json(std::size_t)>& item) = 0;
  // A list of records, each both as its document and as a writer of its text; a taker that only
  // writes text need not build the documents.
  virtual void records(std::string_view key, std::size_t size, const std::function<Json(std::size_t)>& item,
                       const std::function<void(core::JsonText&, std::size_t)>& /*item_text*/) {
    list(key, size, item);
  }
  // The "tree" member, handed over as the record so that a taker may take it apart.
  virtual void tree(const core::ProbeDirectoryInventory& inventory) { member("tree", core::to_jsonable(inventory)); }
};

// Assembles the whole document.
class DocumentTaker final : public FindingsTaker {
 public:
  void member(std::string_view key, Json value) override { document_.add(std::string(key), std::move(value)); }
  void list(std::string_view key, std::size_t size, const std::function<Json(std::size_t)>& item) override {
    Json items = Json::array();
    items.get_ref<Json::array_t&>().reserve(size);
    for (std::size_t i = 0; i < size; ++i) items.push_back(item(i));
    member(key, std::move(items));
  }
  Json take() { return document_.take(); }

 private:
  core::JsonObjectBuilder document_{std::size(REDACTED_MEMBERS)};
};

// Where a document's text goes: a report file, or only a count of its bytes.
class TextOut {
 public:
  virtual ~TextOut() = default;
  virtual void append(std::string_view text) = 0;
};

class FileOut final : public TextOut {
 public:
  explicit FileOut(core::AtomicFileWriter& file) : file_(file) {}
  void append(std::string_view text) override { file_.append(text); }

 private:
  core::AtomicFileWriter& file_;
};

class ByteCount final : public TextOut {
 public:
  void append(std::string_view text) override { bytes_ += text.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// A line feed and the indentation of `level` in an indented document.
std::string line_start(int level) {
  std::string text(static_cast<std::size_t>(level) * 2 + 1, ' ');
  text.front() = '\n';
  return text;
}

// Appends `encoded` (JSON text at the outermost level, whole or any piece of it) as it reads nested
// `level` deep in an indented document. The encoder escapes every line feed inside strings, so each
// one in its text starts a line.
void append_nested(TextOut& out, std::string_view encoded, int level) {
  const std::string indent = line_start(level);
  for (std::size_t line_end; (line_end = encoded.find('\n')) != std::string_view::npos;) {
    out.append(encoded.substr(0, line_end));
    out.append(indent);
    encoded.remove_prefix(line_end + 1);
  }
  out.append(encoded);
}

// Writes an object's text exactly as encode_json writes it indented, `level` deep in the document, a
// member (or a list item) at a time, so that neither the document nor its whole text is ever held.
class ObjectText {
 public:
  explicit ObjectText(TextOut& out, int level = 0) : out_(out), level_(level) { out_.append("{"); }
  void member(std::string_view key, const Json& value) {
    open_member(key);
    core::encode_json(value, core::JSON_INDENTED,
                      [&](std::string_view piece) { append_nested(out_, piece, level_ + 1); });
  }
  // Starts a member whose value the caller writes next, such as an object of its own one level deeper.
  void open_member(std::string_view key) {
    if (!empty_) out_.append(",");
    out_.append(line_start(level_ + 1));
    empty_ = false;
    out_.append(core::quote_json_string(key));
    out_.append(": ");
  }
  void begin_list(std::string_view key) {
    open_member(key);
    out_.append("[");
    list_empty_ = true;
  }
  void list_item(const Json& item) {
    if (!list_empty_) out_.append(",");
    out_.append(line_start(level_ + 2));
    list_empty_ = false;
    core::encode_json(item, core::JSON_INDENTED,
                      [&](std::string_view piece) { append_nested(out_, piece, level_ + 2); });
  }
  // A list item written as text by `write`, where list_item would put its document's text.
  void list_item_text(const std::function<void(core::JsonText&)>& write) {
    text_.clear();
    if (!list_empty_) text_ += ',';
    text_ += line_start(level_ + 2);
    list_empty_ = false;
    core::JsonText item(text_, level_ + 2);
    write(item);
    out_.append(text_);
  }
  void end_list() { out_.append(list_empty_ ? "]" : line_start(level_ + 1) + "]"); }
  void finish() { out_.append(empty_ ? "}" : line_start(level_) + "}"); }

 private:
  TextOut& out_;
  int level_;
  bool empty_ = true;
  bool list_empty_ = true;
  std::string text_;  // the item being written by list_item_text
};

// How much of each growing list the shareable twin keeps, so that the whole document stays within
// REDACTED_FINDINGS_MAX_BYTES: the first `kept` of `total` items of each list named here, all of
// every other list. The tree's lists are named "tree.entries" and "tree.skipped".
struct ListCut {
  std::string key;
  std::size_t kept = 0;
  std::size_t total = 0;
};

class ShareableCut {
 public:
  void add(ListCut cut) { cuts_.push_back(std::move(cut)); }
  bool cuts(std::string_view key) const { return find(key) != nullptr; }
  // Items past a list's planned total are kept: the notes this cut adds to the warnings.
  bool keeps(std::string_view key, std::size_t index) const {
    const ListCut* cut = find(key);
    return cut == nullptr || index < cut->kept || index >= cut->total;
  }
  // One warning per cut list, in document order.
  std::vector<std::string> notes() const {
    std::vector<std::string> notes;
    for (const auto& cut : cuts_) {
      const std::string counts = std::to_string(cut.kept) + " of " + std::to_string(cut.total);
      if (cut.key == "tree.entries") {
        notes.push_back("Redacted inventory cut to " + counts + " entries" + std::string(SHAREABLE_CUT_NOTE_END));
      } else if (cut.key == "tree.skipped") {
        notes.push_back("Redacted inventory cut to " + counts + " skips" + std::string(SHAREABLE_CUT_NOTE_END));
      } else {
        notes.push_back("Redacted findings cut to " + counts + " " + cut.key + std::string(SHAREABLE_CUT_NOTE_END));
      }
    }
    return notes;
  }

 private:
  const ListCut* find(std::string_view key) const {
    const auto found = std::find_if(cuts_.begin(), cuts_.end(), [&](const ListCut& cut) { return cut.key == key; });
    return found == cuts_.end() ? nullptr : &*found;
  }
  std::vector<ListCut> cuts_;
};

// Room kept below the bound for what a cut adds: its notes among the warnings (at most one per list,
// each under 150 bytes) and the closing of lists left empty. The skip marking the tree's cut is
// measured on its own.
constexpr std::size_t CUT_NOTES_RESERVE_BYTES = 4096;

// What becomes of one item of a list: written, passed over, or the end of what is written of it.
enum class Admission { WRITE, SKIP, STOP };

// Decides, item by item, which items of the shareable twin's lists are written.
class ListGate {
 public:
  virtual ~ListGate() = default;
  // What becomes of item `index` of the list `key` (of `size` items); `done` follows each one written.
  virtual Admission admit(std::string_view key, std::size_t index, std::size_t size) = 0;
  virtual void done(std::string_view key) = 0;
};

// Writes what the cut keeps.
class CutGate final : public ListGate {
 public:
  explicit CutGate(const ShareableCut& cut) : cut_(cut) {}
  Admission admit(std::string_view key, std::size_t index, std::size_t size) override {
    if (cut_.keeps(key, index)) return Admission::WRITE;
    return cut_.keeps(key, size - 1) ? Admission::SKIP : Admission::STOP;
  }
  void done(std::string_view) override {}

 private:
  const ShareableCut& cut_;
};

// Measures every item written to a byte count, list by list, and stops a list once it is past the
// bound on its own (no share could hold more of it); then plans the cut.
class ListMeasure final : public ListGate {
 public:
  explicit ListMeasure(const ByteCount& count) : count_(count) {}

  Admission admit(std::string_view key, std::size_t, std::size_t size) override {
    Measured& list = measured(key, size);
    if (list.bytes > REDACTED_FINDINGS_MAX_BYTES) return Admission::STOP;
    start_ = count_.bytes();
    return Admission::WRITE;
  }
  void done(std::string_view key) override {
    Measured& list = measured(key, 0);
    list.costs.push_back(count_.bytes() - start_);
    list.bytes += list.costs.back();
  }

  // The cut that fits a document of `document_bytes` (as measured, every list whole as far as it was
  // measured) into the bound, `reserve` bytes kept free. The lists that need least go first: each
  // takes at most an equal share of the room still free, so what a small list leaves goes to the
  // larger ones, and a list that needs more than its share keeps its first items that fit.
  ShareableCut plan(std::size_t document_bytes, std::size_t reserve) const {
    std::size_t measured_bytes = 0;
    for (const auto& list : lists_) measured_bytes += list.bytes;
    const std::size_t fixed = document_bytes - measured_bytes + reserve;
    std::size_t room = fixed < REDACTED_FINDINGS_MAX_BYTES ? REDACTED_FINDINGS_MAX_BYTES - fixed : 0;
    std::vector<std::size_t> order(lists_.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lists_[a].demand() < lists_[b].demand(); });
    std::vector<std::size_t> kept(lists_.size(), 0);
    std::size_t lists_left = order.size();
    for (const std::size_t i : order) {
      const Measured& list = lists_[i];
      const std::size_t share = room / lists_left--;
      std::size_t used = 0;
      while (kept[i] < list.costs.size() && used + list.costs[kept[i]] <= share) used += list.costs[kept[i]++];
      room -= used;
    }
    ShareableCut cut;
    for (std::size_t i = 0; i < lists_.size(); ++i) {
      if (kept[i] < lists_[i].size) cut.add({lists_[i].key, kept[i], lists_[i].size});
    }
    return cut;
  }

 private:
  struct Measured {
    std::string key;
    std::size_t size = 0;
    std::vector<std::size_t> costs;  // each item's bytes, separator included
    std::size_t bytes = 0;
    // A list measured only in part needs more than the whole bound.
    std::size_t demand() const { return costs.size() == size ? bytes : SIZE_MAX; }
  };

  Measured& measured(std::string_view key, std::size_t size) {
    if (current_ != nullptr && current_->key == key) return *current_;
    const auto found =
        std::find_if(lists_.begin(), lists_.end(), [&](const Measured& list) { return list.key == key; });
    current_ = found != lists_.end() ? &*found : &lists_.emplace_back(Measured{std::string(key), size, {}, 0});
    return *current_;
  }

  const ByteCount& count_;
  std::deque<Measured> lists_;  // in document order; a deque keeps current_ valid as lists are added
  Measured* current_ = nullptr;
  std::size_t start_ = 0;
};

// An inventory with the counts of `inventory` and only the given entries and skips.
core::ProbeDirectoryInventory inventory_part(const core::ProbeDirectoryInventory& inventory,
                                             std::vector<core::ProbeTreeEntry> entries,
                                             std::vector<core::ProbeTreeSkip> skipped) {
  return {inventory.root,        inventory.redacted,   std::move(entries),         std::move(skipped),
          inventory.total_files, inventory.total_dirs, inventory.extension_counts, inventory.size_buckets};
}

// A skip added to the tree's document: its item and its place among the skips.
struct ExtraSkip {
  Json item;
  std::size_t position = 0;
};

// Writes the list `key` of `size` items, each by `write_item`, as far as `gate` (when given) lets
// it, with `extra` in its place.
void write_tree_list(ObjectText& tree, const std::string& key, std::size_t size,
                     const std::function<void(core::JsonText&, std::size_t)>& write_item, ListGate* gate,
                     const std::optional<ExtraSkip>& extra) {
  const std::string gate_key = "tree." + key;
  bool extra_written = !extra.has_value();
  const auto write_extra_at = [&](std::size_t index) {
    if (extra_written || extra->position > index) return;
    tree.list_item(extra->item);
    extra_written = true;
  };
  tree.begin_list(key);
  for (std::size_t index = 0; index < size; ++index) {
    write_extra_at(index);
    const Admission admission = gate != nullptr ? gate->admit(gate_key, index, size) : Admission::WRITE;
    if (admission == Admission::STOP) break;
    if (admission == Admission::SKIP) continue;
    tree.list_item_text([&](core::JsonText& out) { write_item(out, index); });
    if (gate != nullptr) gate->done(gate_key);
  }
  write_extra_at(SIZE_MAX);
  tree.end_list();
}

Json plain_tree(const core::ProbeDirectoryInventory& inventory) { return core::to_jsonable(inventory); }

Json redacted_tree(const core::ProbeDirectoryInventory& inventory) {
  const Json tree = core::to_jsonable(inventory);
  return redacted_member("tree", &tree);
}

// Writes the tree's document, or its redacted twin, its entries and skips as text straight from the
// records: the tree grows with the folders scanned, and held as documents (twice over, with its
// redacted twin) it was the largest thing the scan ever held. The shareable twin passes a gate that
// cuts the two lists, and the skip that marks the cut.
void write_tree(ObjectText& tree, const core::ProbeDirectoryInventory& inventory, bool redacted,
                ListGate* gate = nullptr, const std::optional<ExtraSkip>& extra_skip = std::nullopt) {
  const auto& entries = inventory.entries;
  const auto& skipped = inventory.skipped;
  const core::ProbeDirectoryInventory counts_only = inventory_part(inventory, {}, {});
  const Json outline = redacted ? redacted_tree(counts_only) : plain_tree(counts_only);
  for (const auto& [key, value] : outline.items()) {
    if (key == "entries") {
      write_tree_list(
          tree, key, entries.size(),
          [&](core::JsonText& out, std::size_t i) {
            core::write_json_text(out, redacted ? shareable_tree_entry(entries[i]) : entries[i]);
          },
          gate, std::nullopt);
    } else if (key == "skipped") {
      write_tree_list(
          tree, key, skipped.size(),
          [&](core::JsonText& out, std::size_t i) {
            core::write_json_text(out, redacted ? shareable_tree_skip(skipped[i]) : skipped[i]);
          },
          gate, extra_skip);
    } else {
      tree.member(key, value);
    }
  }
  tree.finish();
}

constexpr std::string_view ENTRY_CAP_REASON = "max_entries_exceeded";

// The skip that marks a cut of the shareable tree's entries as the inventory marks its own cap: the
// root, stopped with "max_entries_exceeded", where the inventory's order (reason, then path in lower
// case) puts it. Nothing when the inventory holds that very skip already.
std::optional<ExtraSkip> entries_cut_mark(const core::ProbeDirectoryInventory& inventory) {
  const core::ProbeTreeSkip mark{inventory.root, std::string(ENTRY_CAP_REASON)};
  const auto key = [](const core::ProbeTreeSkip& skip) { return std::make_pair(skip.reason, lower_name(skip.path)); };
  const auto& skipped = inventory.skipped;
  const auto after = std::find_if(skipped.begin(), skipped.end(),
                                  [&](const core::ProbeTreeSkip& skip) { return key(skip) >= key(mark); });
  if (after != skipped.end() && *after == mark) return std::nullopt;
  Json item = redacted_tree(inventory_part(inventory, {}, {mark})).at("skipped").at(0);
  return ExtraSkip{std::move(item), static_cast<std::size_t>(after - skipped.begin())};
}

// Writes the findings text, and keeps beside it what the assessment reads: every member but the
// tree, the source profiles and the ranked sources, which it never looks at and which are most of
// the bulk. The tree's own text, the tree file's content, goes to `tree` as well.
class FindingsText final : public FindingsTaker {
 public:
  FindingsText(core::AtomicFileWriter& findings, core::AtomicFileWriter& tree)
      : findings_(findings), text_(findings_), tree_(tree) {}
  void member(std::string_view key, Json value) override {
    text_.member(key, value);
    if (for_assessment(key)) view_.add(std::string(key), std::move(value));
  }
  void tree(const core::ProbeDirectoryInventory& inventory) override {
    text_.open_member("tree");
    ObjectText nested(findings_, 1);
    write_tree(nested, inventory, false);
    ObjectText whole(tree_, 0);
    write_tree(whole, inventory, false);
  }
  void records(std::string_view key, std::size_t size, const std::function<Json(std::size_t)>& item,
               const std::function<void(core::JsonText&, std::size_t)>& item_text) override {
    if (for_assessment(key)) return list(key, size, item);
    text_.begin_list(key);
    for (std::size_t i = 0; i < size; ++i) text_.list_item_text([&](core::JsonText& out) { item_text(out, i); });
    text_.end_list();
  }
  void list(std::string_view key, std::size_t size, const std::function<Json(std::size_t)>& item) override {
    const bool kept = for_assessment(key);
    Json items = Json::array();
    text_.begin_list(key);
    for (std::size_t i = 0; i < size; ++i) {
      Json value = item(i);
      text_.list_item(value);
      if (kept) items.push_back(std::move(value));
    }
    text_.end_list();
    if (kept) view_.add(std::string(key), std::move(items));
  }
  void finish() { text_.finish(); }
  Json take_view() { return view_.take(); }

 private:
  static bool for_assessment(std::string_view key) {
    return key != "tree" && key != "source_profiles" && key != "ranked_sources";
  }
  FileOut findings_;
  ObjectText text_;
  FileOut tree_;
  core::JsonObjectBuilder view_{std::size(REDACTED_MEMBERS)};
};

// Writes the redacted twin's text, each member (and list item) redacted as it comes, each list as far
// as `gate` lets it. A gate that cuts the tree's entries gets the skip marking the cut as well.
class RedactedText final : public FindingsTaker {
 public:
  RedactedText(TextOut& out, ListGate& gate, bool mark_entries_cut = false)
      : out_(out), text_(out), gate_(gate), mark_entries_cut_(mark_entries_cut) {}
  void member(std::string_view key, Json value) override {
    Json redacted = redacted_member(key, &value);
    value = nullptr;  // a large member, held twice over while its twin is encoded, would double the peak
    text_.member(key, redacted);
  }
  void list(std::string_view key, std::size_t size, const std::function<Json(std::size_t)>& item) override {
    text_.begin_list(key);
    for (std::size_t i = 0; i < size; ++i) {
      const Admission admission = gate_.admit(key, i, size);
      if (admission == Admission::STOP) break;
      if (admission == Admission::SKIP) continue;
      Json one = Json::array();
      one.push_back(item(i));
      for (const auto& redacted : redacted_member(key, &one)) text_.list_item(redacted);
      gate_.done(key);
    }
    text_.end_list();
  }
  void tree(const core::ProbeDirectoryInventory& inventory) override {
    text_.open_member("tree");
    ObjectText nested(out_, 1);
    write_tree(nested, inventory, true, &gate_, mark_entries_cut_ ? entries_cut_mark(inventory) : std::nullopt);
  }
  void finish() { text_.finish(); }

 private:
  TextOut& out_;
  ObjectText text_;
  ListGate& gate_;
  bool mark_entries_cut_;
};

// Each data source in findings order, followed by its activity figures when it has them.
void take_data_sources(const std::vector<core::DiscoveredFile>& data_sources, const AssessmentResults& results,
                       FindingsTaker& out) {
  std::unordered_map<std::string, const SourceActivity*> activity_by_path;
  for (const auto& activity : results.activities) activity_by_path[core::path_text(activity.path)] = &activity;
  const auto ordered = ordered_data_sources(data_sources, results.ranked_sources);
  out.list("data_sources", ordered.size(), [&](std::size_t i) {
    const auto* file = ordered[i];
    Json payload = core::to_jsonable(*file);
    if (const auto found = activity_by_path.find(core::path_text(file->path)); found != activity_by_path.end()) {
      payload["activity_status"] = found->second->status;
      payload["activity_score"] = found->second->score;
      payload["activity_age_days"] = found->second->age_days;
      payload["related_edits_90d"] = found->second->related_edits_90d;
    }
    return payload;
  });
}

template <typename T>
void take_list(std::string_view key, const std::vector<T>& items, FindingsTaker& out) {
  out.records(
      key, items.size(), [&](std::size_t i) { return core::to_jsonable(items[i]); },
      [&](core::JsonText& text, std::size_t i) { core::write_json_text(text, items[i]); });
}

// A list member held whole, handed over an item at a time like the others, so that the shareable
// twin can cut it.
void take_array(std::string_view key, const Json& items, FindingsTaker& out) {
  out.list(key, items.size(), [&](std::size_t i) { return items[i]; });
}

// Hands over the findings document, every key in its order, its warnings ending with the notes of
// the cut that fits its shareable twin into the upload bound.
void take_findings(const AssessmentResults& results, FindingsTaker& out, const ShareableCut& cut) {
  const auto& discovery = results.discovery;
  std::vector<std::string> warnings = discovery.warnings;
  warnings.insert(warnings.end(), results.profile_warnings.begin(), results.profile_warnings.end());
  if (results.template_warning) warnings.push_back(*results.template_warning);
  for (auto& warning : tree_guardrail_warnings(results.inventory)) warnings.push_back(std::move(warning));
  for (auto& note : cut.notes()) warnings.push_back(std::move(note));

  Json placeholders = Json::array();
  for (const auto& placeholder : results.template_placeholders) {
    placeholders.push_back(Json{{"name", placeholder.name}, {"context", placeholder.context.value_or("")}});
  }

  out.member("schema", PROBE_SCHEMA);
  out.member("schema_version", PROBE_SCHEMA_VERSION);
  out.member("status", results.profiles.empty() ? "partial" : "success");
  out.member("scanned_at", core::to_iso(results.scanned_at));
  out.member("redacted", false);
  out.member("source_policy", "Local structure metadata only; raw rows are inspected in memory and excluded.");
  out.member("root", results.root);
  out.tree(results.inventory);
  take_data_sources(discovery.data_sources, results, out);
  take_array("invoice_templates", core::to_jsonable(discovery.templates), out);
  take_array("logo_files", core::to_jsonable(discovery.logos), out);
  take_array("business_artifacts", core::to_jsonable(discovery.business_artifacts), out);
  out.member("columns", columns_payload(results.profiles, results.ranked_sources));
  take_array("template_placeholders", placeholders, out);
  take_list("source_profiles", results.profiles, out);
  take_array("schema_comparisons", core::to_jsonable(results.schema_comparisons), out);
  take_list("ranked_sources", results.ranked_sources, out);
  take_array("opportunities", core::to_jsonable(results.opportunities), out);
  take_array("findings", findings_from_opportunities(results.opportunities), out);
  take_array("warnings", text_list(warnings), out);
  out.member("errors", Json::array());
  out.member("total_scanned", discovery.total_scanned);
}

// The cut that keeps the redacted twin of these findings within REDACTED_FINDINGS_MAX_BYTES: the twin
// is measured as written, each list as far as the bound could hold it, and the lists share the room
// the rest leaves. Empty when the whole twin fits. Deterministic, so both documents agree on it.
ShareableCut plan_shareable_cut(const AssessmentResults& results) {
  ByteCount count;
  ListMeasure measure(count);
  RedactedText measuring(count, measure);
  take_findings(results, measuring, ShareableCut{});
  measuring.finish();
  std::size_t reserve = CUT_NOTES_RESERVE_BYTES;
  if (const auto mark = entries_cut_mark(results.inventory)) {
    ByteCount mark_bytes;
    ObjectText skips(mark_bytes, 1);  // the tree's level: its skips are items one deeper
    skips.begin_list("skipped");
    skips.list_item(mark->item);
    reserve += mark_bytes.bytes();
  }
  return measure.plan(count.bytes(), reserve);
}

// The profile whose columns the findings show: the top-ranked invoice source's, else (when no
// source looks like an invoice list) the first profiled one.
const core::ProbeSourceProfile* top_invoice_profile(const std::vector<core::ProbeSourceProfile>& profiles,
                                                    const std::vector<core::ProbeRankedSource>& ranked_sources) {
  const auto invoice = std::find_if(ranked_sources.begin(), ranked_sources.end(),
                                    [](const core::ProbeRankedSource& source) { return source.role == "invoice"; });
  if (invoice == ranked_sources.end()) return profiles.empty() ? nullptr : &profiles.front();
  const std::string wanted = core::path_text(invoice->path);
  const auto found = std::find_if(profiles.begin(), profiles.end(), [&](const core::ProbeSourceProfile& profile) {
    return core::path_text(profile.path) == wanted;
  });
  return found == profiles.end() ? nullptr : &*found;
}

}  // namespace

Json columns_payload(const std::vector<core::ProbeSourceProfile>& profiles,
                     const std::vector<core::ProbeRankedSource>& ranked_sources) {
  Json columns = Json::object();
  const auto* profile = top_invoice_profile(profiles, ranked_sources);
  const auto* sheet = profile ? best_sheet(*profile) : nullptr;
  if (!sheet) return columns;
  // A repeated key keeps its first position and takes the later column, as a dict assignment does.
  // Positions are looked up by key: the ordered object's own lookup is a linear search.
  auto& members = columns.get_ref<Json::object_t&>();
  std::unordered_map<std::string, std::size_t> position_of;
  for (const auto& column : sheet->columns) {
    Json payload = core::to_jsonable(column);
    payload["sample_values"] = Json::array();
    std::string key = column.header ? *column.header : "col_" + std::to_string(column.index);
    const auto [slot, added] = position_of.try_emplace(key, members.size());
    if (added) {
      members.emplace_back(std::move(key), std::move(payload));
    } else {
      (members.begin() + static_cast<std::ptrdiff_t>(slot->second))->second = std::move(payload);
    }
  }
  return columns;
}

std::vector<const core::DiscoveredFile*> ordered_data_sources(
    const std::vector<core::DiscoveredFile>& data_sources, const std::vector<core::ProbeRankedSource>& ranked_sources) {
  std::unordered_map<std::string, std::int64_t> rank_of;
  for (std::size_t i = 0; i < ranked_sources.size(); ++i) {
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
    keyed.push_back({found == rank_of.end() ? UNRANKED_POSITION : found->second, &file});
  }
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

Json findings_payload(const AssessmentResults& results) {
  DocumentTaker document;
  take_findings(results, document, plan_shareable_cut(results));
  return document.take();
}

struct FindingsDocuments::Cut {
  ShareableCut shareable;
};

FindingsDocuments::FindingsDocuments(const AssessmentResults& results)
    : results_(results), cut_(std::make_unique<const Cut>(Cut{plan_shareable_cut(results)})) {}

FindingsDocuments::~FindingsDocuments() = default;

Json FindingsDocuments::write_findings(core::AtomicFileWriter& findings_file, core::AtomicFileWriter& tree_file) const {
  FindingsText findings(findings_file, tree_file);
  take_findings(results_, findings, cut_->shareable);
  findings.finish();
  return findings.take_view();
}

void FindingsDocuments::write_redacted(const fs::path& path) const {
  core::AtomicFileWriter redacted_file(path);
  FileOut redacted_text(redacted_file);
  CutGate gate(cut_->shareable);
  RedactedText redacted(redacted_text, gate, cut_->shareable.cuts("tree.entries"));
  take_findings(results_, redacted, cut_->shareable);
  redacted.finish();
  redacted_file.commit();
}

}  // namespace probe
