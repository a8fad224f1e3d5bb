#include "probe/sheet_profiler.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/platform.h"
#include "core/text.h"
#include "probe/readers/value_tests.h"
#include "processing/column_aliases.h"

namespace probe {
namespace {

// Only the first rows are candidates for the header row.
constexpr std::size_t MAX_HEADER_SCAN_ROWS = 10;
// A header text holding one of these words looks like a header even when it is no known alias.
constexpr std::array<std::string_view, 5> HEADER_WORDS = {"invoice", "customer", "email", "amount", "date"};

// xxHash64's rounds for short inputs: a well-mixed 64-bit hash, so distinct cell texts can be
// counted through their hashes with a negligible chance of two colliding.
constexpr std::uint64_t PRIME1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t PRIME2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t PRIME3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t PRIME4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t PRIME5 = 0x27D4EB2F165667C5ULL;

std::uint64_t rotate_left(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

std::uint64_t hash_text(std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  std::uint64_t hash = PRIME5 + text.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t lane = 0;
    std::memcpy(&lane, p, 8);
    hash ^= rotate_left(lane * PRIME2, 31) * PRIME1;
    hash = rotate_left(hash, 27) * PRIME1 + PRIME4;
  }
  if (left >= 4) {
    std::uint32_t lane = 0;
    std::memcpy(&lane, p, 4);
    hash ^= lane * PRIME1;
    hash = rotate_left(hash, 23) * PRIME2 + PRIME3;
    p += 4, left -= 4;
  }
  for (; left > 0; ++p, --left) {
    hash ^= static_cast<unsigned char>(*p) * PRIME5;
    hash = rotate_left(hash, 11) * PRIME1;
  }
  hash ^= hash >> 33;
  hash *= PRIME2;
  hash ^= hash >> 29;
  hash *= PRIME3;
  hash ^= hash >> 32;
  return hash;
}

// The distinct hashes seen: open addressing with linear probing, 0 marking a free slot. In a long
// sheet the table outgrows the caches and nearly every look-up misses them; on huge pages it at
// least stops missing the address translations too.
class HashSet {
 public:
  HashSet() = default;
  HashSet(const HashSet& other)
      : slots_(other.capacity_ > 0 ? std::make_unique_for_overwrite<std::uint64_t[]>(other.capacity_) : nullptr),
        capacity_(other.capacity_),
        size_(other.size_) {
    std::copy_n(other.slots_.get(), capacity_, slots_.get());
  }
  HashSet& operator=(HashSet other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(size_, other.size_);
    return *this;
  }
  HashSet(HashSet&& other) noexcept
      : slots_(std::move(other.slots_)),
        capacity_(std::exchange(other.capacity_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  ~HashSet() = default;

  // Starts loading the slot `hash` goes to: in a large set that is a cache miss, which can then
  // overlap with the value tests.
  void prefetch(std::uint64_t hash) const {
    if (capacity_ > 0) __builtin_prefetch(&slots_[hash & (capacity_ - 1)]);
  }
  // False when the hash was there already.
  bool insert(std::uint64_t hash) {
    if (hash == 0) hash = PRIME1;
    if ((size_ + 1) * 2 > capacity_) grow();  // at most half full: short probe runs
    if (!place(slots_.get(), capacity_, hash)) return false;
    ++size_;
    return true;
  }
  bool contains(std::uint64_t hash) const {
    if (hash == 0) hash = PRIME1;
    if (capacity_ == 0) return false;
    const std::size_t mask = capacity_ - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == hash) return true;
      if (slots_[i] == 0) return false;
    }
  }
  std::size_t size() const { return size_; }
  // Every hash held, in no order, among free slots (0).
  std::span<const std::uint64_t> slots() const { return {slots_.get(), capacity_}; }

 private:
  static bool place(std::uint64_t* slots, std::size_t capacity, std::uint64_t hash) {
    const std::size_t mask = capacity - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots[i] == hash) return false;
      if (slots[i] == 0) {
        slots[i] = hash;
        return true;
      }
    }
  }
  void grow() {
    const std::size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    auto bigger = std::make_unique_for_overwrite<std::uint64_t[]>(capacity);
    // Before the first write, so that the pages are made huge as they are first touched.
    core::platform::prefer_huge_pages(bigger.get(), capacity * sizeof(std::uint64_t));
    std::fill_n(bigger.get(), capacity, std::uint64_t{0});
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (slots_[i] != 0) place(bigger.get(), capacity, slots_[i]);
    }
    slots_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::unique_ptr<std::uint64_t[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// HyperLogLog over the same hashes: the register a hash's top bits name keeps the longest run of
// leading zero bits seen in the rest.
class DistinctSketch {
 public:
  void add(std::uint64_t hash) {
    const std::uint64_t rest = hash << PRECISION;
    const auto rank = static_cast<std::uint8_t>(rest == 0 ? 64 - PRECISION + 1 : std::countl_zero(rest) + 1);
    std::uint8_t& kept = registers_[hash >> (64 - PRECISION)];
    kept = std::max(kept, rank);
  }
  double estimate() const {
    constexpr double m = 1 << PRECISION;
    double sum = 0.0;
    std::size_t zeros = 0;
    for (const std::uint8_t rank : registers_) {
      sum += std::ldexp(1.0, -rank);
      zeros += rank == 0;
    }
    const double raw = 0.7213 / (1.0 + 1.079 / m) * m * m / sum;
    // Few values: counting the empty registers is the better estimate.
    return raw <= 2.5 * m && zeros > 0 ? m * std::log(m / static_cast<double>(zeros)) : raw;
  }

 private:
  static constexpr int PRECISION = 16;  // 65,536 registers: a standard error of 0.4 %
  std::vector<std::uint8_t> registers_ = std::vector<std::uint8_t>(std::size_t{1} << PRECISION, 0);
};

// Distinct values of one column: exact through their hashes while the column and its sheet stay
// within their bounds, then an estimate that starts from every hash counted so far.
class DistinctCounter {
 public:
  void prefetch(std::uint64_t hash) const {
    if (!sketch_) exact_.prefetch(hash);
  }
  // `exact_total`: the hashes all the columns of the sheet hold exactly.
  void add(std::uint64_t hash, std::size_t& exact_total) {
    if (!sketch_ && exact_.size() < MAX_EXACT_DISTINCT_VALUES && exact_total < MAX_EXACT_DISTINCT_TOTAL) [[likely]] {
      exact_total += exact_.insert(hash);
      return;
    }
    add_past_bound(hash, exact_total);
  }
  bool estimated() const { return sketch_.has_value(); }
  std::int64_t count() const {
    if (!sketch_) return static_cast<std::int64_t>(exact_.size());
    return std::max(exact_at_switch_, static_cast<std::int64_t>(std::llround(sketch_->estimate())));
  }

 private:
  [[gnu::noinline]] void add_past_bound(std::uint64_t hash, std::size_t& exact_total) {
    if (!sketch_) {
      if (exact_.contains(hash)) return;
      start_estimating(exact_total);
    }
    sketch_->add(hash);
  }

  void start_estimating(std::size_t& exact_total) {
    sketch_.emplace();
    for (const std::uint64_t hash : exact_.slots()) {
      if (hash != 0) sketch_->add(hash);
    }
    exact_at_switch_ = static_cast<std::int64_t>(exact_.size());
    exact_total -= exact_.size();
    exact_ = HashSet();
  }

  HashSet exact_;
  std::optional<DistinctSketch> sketch_;
  std::int64_t exact_at_switch_ = 0;
};

struct ColumnCounts {
  std::int64_t non_empty_count = 0;
  std::int64_t money_like_count = 0;
  std::int64_t date_like_count = 0;
  std::int64_t email_like_count = 0;
  std::int64_t phone_like_count = 0;
  std::int64_t invoice_id_like_count = 0;
  DistinctCounter distinct;

  void add(std::string_view text, std::size_t& exact_total) {
    const std::uint64_t hash = hash_text(text);
    distinct.prefetch(hash);
    const ValueTraits traits = classify_value(text);
    ++non_empty_count;
    money_like_count += traits.number_like;
    date_like_count += traits.date_like;
    email_like_count += traits.email_like;
    phone_like_count += traits.phone_like;
    invoice_id_like_count += traits.invoice_id_like;
    distinct.add(hash, exact_total);
  }
};

// Thresholds are strict: 8 number-like values out of 10 do not make a number column.
std::string detected_type(const ColumnCounts& counts) {
  const std::int64_t n = counts.non_empty_count;
  if (n == 0) return "string";
  if (counts.email_like_count * 2 > n) return "email";
  const auto most = [n](std::int64_t count) { return count * 5 > n * 4; };
  if (most(counts.money_like_count)) return "number";
  if (most(counts.date_like_count)) return "date";
  if (most(counts.phone_like_count)) return "phone";
  return "string";
}

int header_cell_score(std::string_view text) {
  const std::string lowered = core::lower(text);
  int score = 2;
  if (!processing::field_for_alias(lowered).empty()) score += 5;
  const auto holds = [&](std::string_view word) { return lowered.find(word) != std::string::npos; };
  if (std::any_of(HEADER_WORDS.begin(), HEADER_WORDS.end(), holds)) score += 3;
  if (is_number_like(text) || is_date_like(text)) score -= 2;
  return score;
}

// A row among the header candidates, kept until the header row is known.
struct BufferedRow {
  std::size_t length = 0;
  std::vector<std::pair<std::size_t, std::string>> cells;  // non-empty trimmed texts of the profiled columns
  std::size_t text_end = 0;  // one past the last column with text, profiled or not; 0 for none
  int score = 0;
};

// How many of `cells` lie before column `limit`.
std::size_t count_before(std::span<const CellView> cells, std::size_t limit) {
  if (cells.empty() || cells.back().column < limit) return cells.size();
  return static_cast<std::size_t>(
      std::partition_point(cells.begin(), cells.end(), [&](const CellView& cell) { return cell.column < limit; }) -
      cells.begin());
}

// One past the last of `cells` with text, or 0.
std::size_t text_end(std::span<const CellView> cells) {
  for (auto cell = cells.rbegin(); cell != cells.rend(); ++cell) {
    if (!trim_cell_text(cell->text).empty()) return cell->column + 1;
  }
  return 0;
}

}  // namespace

struct SheetProfiler::State {
  std::size_t column_limit = MAX_PROFILE_COLUMNS;
  std::vector<BufferedRow> candidates;
  bool header_chosen = false;
  std::size_t rows_seen = 0;
  std::size_t header_index = 0;
  std::size_t header_length = 0;
  std::vector<std::string> headers;  // by position; empty when the header cell is
  std::int64_t row_count = 0;
  std::size_t longest_data_row = 0;
  std::vector<ColumnCounts> columns;
  std::size_t exact_distinct = 0;  // hashes held exactly over all columns
  ProfileCaps caps;

  void buffer_row(std::size_t length, std::span<const CellView> cells) {
    BufferedRow row;
    row.length = length;
    const std::size_t profiled = count_before(cells, column_limit);
    for (const CellView& cell : cells.first(profiled)) {
      const std::string_view text = trim_cell_text(cell.text);
      if (text.empty()) continue;
      row.score += header_cell_score(text);
      row.cells.emplace_back(cell.column, std::string(text));
      row.text_end = cell.column + 1;
    }
    row.text_end = std::max(row.text_end, text_end(cells.subspan(profiled)));
    candidates.push_back(std::move(row));
  }

  // The highest-scoring candidate, the earliest on a tie; the rows after it are data rows.
  void choose_header() {
    header_chosen = true;
    if (candidates.empty()) return;
    const auto best = std::max_element(candidates.begin(), candidates.end(),
                                       [](const BufferedRow& a, const BufferedRow& b) { return a.score < b.score; });
    header_index = static_cast<std::size_t>(best - candidates.begin());
    header_length = best->length;
    for (const auto& [column, text] : best->cells) {
      if (headers.size() <= column) headers.resize(column + 1);
      headers[column] = first_characters(text, MAX_HEADER_TEXT_LENGTH);
      caps.header_text = caps.header_text || headers[column].size() < text.size();
    }
    for (auto row = best + 1; row != candidates.end(); ++row) {
      if (row->text_end == 0) continue;
      note_data_row(row->length, row->text_end);
      for (const auto& [column, text] : row->cells) column_at(column).add(text, exact_distinct);
    }
    candidates.clear();
  }

  void profile_row(std::size_t length, std::span<const CellView> cells) {
    bool data_row = false;
    const std::size_t profiled = count_before(cells, column_limit);
    for (const CellView& cell : cells.first(profiled)) {
      const std::string_view text = trim_cell_text(cell.text);
      if (text.empty()) continue;
      data_row = true;
      column_at(cell.column).add(text, exact_distinct);
    }
    // Past the profiled columns a row only needs to be told apart from an empty one.
    if (data_row || text_end(cells.subspan(profiled)) > 0) note_data_row(length, cells.back().column + 1);
  }

  void note_data_row(std::size_t length, std::size_t end) {
    ++row_count;
    longest_data_row = std::max({longest_data_row, length, end});
  }

  ColumnCounts& column_at(std::size_t column) {
    if (columns.size() <= column) columns.resize(column + 1);
    return columns[column];
  }

  core::ProbeSheetProfile profile() {
    core::ProbeSheetProfile sheet;
    sheet.header_row_index = rows_seen == 0 ? 0 : static_cast<std::int64_t>(header_index) + 1;
    sheet.row_count = row_count;
    const std::size_t column_count = std::max(header_length, longest_data_row);
    sheet.column_count = static_cast<std::int64_t>(column_count);
    caps.columns = column_count > MAX_PROFILE_COLUMNS;
    caps.source_columns = column_count > column_limit && column_limit < MAX_PROFILE_COLUMNS;
    static const ColumnCounts NO_VALUES;
    for (std::size_t index = 0; index < std::min(column_count, column_limit); ++index) {
      const ColumnCounts& counts = index < columns.size() ? columns[index] : NO_VALUES;
      core::ProbeColumnProfile column;
      column.index = static_cast<std::int64_t>(index);
      if (index < headers.size() && !headers[index].empty()) column.header = headers[index];
      column.detected_type = detected_type(counts);
      column.null_count = row_count - counts.non_empty_count;
      column.non_empty_count = counts.non_empty_count;
      column.unique_count = std::min(counts.distinct.count(), counts.non_empty_count);
      column.money_like_count = counts.money_like_count;
      column.date_like_count = counts.date_like_count;
      column.email_like_count = counts.email_like_count;
      column.phone_like_count = counts.phone_like_count;
      column.invoice_id_like_count = counts.invoice_id_like_count;
      caps.distinct_values = caps.distinct_values || counts.distinct.estimated();
      sheet.columns.push_back(std::move(column));
    }
    return sheet;
  }
};

SheetProfiler::SheetProfiler(std::size_t column_limit) : state_(std::make_unique<State>()) {
  state_->column_limit = std::min(column_limit, MAX_PROFILE_COLUMNS);
}
SheetProfiler::~SheetProfiler() = default;
SheetProfiler::SheetProfiler(SheetProfiler&&) noexcept = default;
SheetProfiler& SheetProfiler::operator=(SheetProfiler&&) noexcept = default;

void SheetProfiler::add_row(std::size_t length, std::span<const CellView> cells) {
  State& state = *state_;
  ++state.rows_seen;
  if (state.header_chosen) {
    state.profile_row(length, cells);
    return;
  }
  state.buffer_row(length, cells);
  if (state.candidates.size() == MAX_HEADER_SCAN_ROWS) state.choose_header();
}

core::ProbeSheetProfile SheetProfiler::finish(std::string name, bool hidden, bool has_formulas, bool has_merged_cells,
                                              std::int64_t table_count) {
  core::ProbeSheetProfile sheet;
  if (state_->header_chosen) {
    sheet = state_->profile();
  } else {
    // Fewer rows than the header scan covers: choose among them on a copy, so rows may still follow.
    State settled = *state_;
    settled.choose_header();
    sheet = settled.profile();
    state_->caps = settled.caps;
  }
  sheet.name = std::move(name);
  sheet.hidden = hidden;
  sheet.has_formulas = has_formulas;
  sheet.has_merged_cells = has_merged_cells;
  sheet.table_count = table_count;
  return sheet;
}

const ProfileCaps& SheetProfiler::caps() const { return state_->caps; }

ProfileCaps& ProfileCaps::operator|=(const ProfileCaps& other) {
  columns = columns || other.columns;
  source_columns = source_columns || other.source_columns;
  header_text = header_text || other.header_text;
  distinct_values = distinct_values || other.distinct_values;
  sheet_name = sheet_name || other.sheet_name;
  cell_text = cell_text || other.cell_text;
  return *this;
}

bool ProfileCaps::any() const { return *this != ProfileCaps{}; }

}  // namespace probe
