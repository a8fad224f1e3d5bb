/*
 * Sorts discovered files into groups by folder, name family and file type, then tests the
 * modification times of each group for a weekly rhythm and, failing that, a monthly one. A group
 * passes when one time bin holds enough of its files, those files cover enough distinct weeks or
 * months, and the gaps between them are regular. detect_cadences drives this: sorted_groups, then
 * dominant_bin and interval_share inside pattern_for_rule. Groups and bins hold pointers into the
 * caller's file vector, which must stay unchanged until detection returns. describe_cadence later
 * turns a result into a sentence.
 */
#include "probe/cadence.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "core/datetime.h"
#include "core/rounding.h"
#include "core/text.h"

namespace probe {
namespace {

// Each minimum is applied twice: to the files in the fullest bin and to the distinct weeks or
// months they cover.
constexpr std::size_t MIN_WEEKLY_OCCURRENCES = 4;
constexpr std::size_t MIN_MONTHLY_OCCURRENCES = 3;
// Serves both the bin share and the gap share. The bound is inclusive, so 3 files of 4 (0.75) pass
// and 2 of 3 (0.67) do not.
constexpr double MIN_BIN_SHARE = 0.75;

// Compared with whole lower-case tokens, so "mar" is dropped from a name but "market" stays.
const std::array<std::string_view, 24> MONTH_TOKENS = {"jan",  "january", "feb",    "february", "mar",  "march",
                                                       "apr",  "april",   "may",    "jun",      "june", "jul",
                                                       "july", "aug",     "august", "sep",      "sept", "september",
                                                       "oct",  "october", "nov",    "november", "dec",  "december"};

// Covers years, months and days such as 2024, 03 or 7. A longer digit run, such as 10023, stays
// part of the family name.
bool is_date_token(std::string_view token) {
  return !token.empty() && token.size() <= 4 &&
         std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_month_token(std::string_view token) {
  return std::find(MONTH_TOKENS.begin(), MONTH_TOKENS.end(), token) != MONTH_TOKENS.end();
}

// Expects lower-cased text: capitals, punctuation and non-ASCII bytes all separate tokens. The
// views point into the text, which must outlive them.
std::vector<std::string_view> ascii_word_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  // Runs one step past the end so that a token reaching the last character is closed too.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool word = i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9'));
    if (word && start == std::string_view::npos) start = i;
    if (!word && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return tokens;
}

// Files of one folder, family and file type, in input order.
struct FileGroup {
  std::filesystem::path directory;
  std::string family;
  std::string file_type;
  std::vector<const core::DiscoveredFile*> members;
};

// A bare file name has an empty parent; "." gives such files a folder that can be shown and
// compared.
std::filesystem::path parent_folder(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Groups in the order of their lower-cased folder, family and type; ties keep the order of first appearance.
std::vector<FileGroup> sorted_groups(const std::vector<core::DiscoveredFile>& files) {
  std::vector<FileGroup> groups;
  // Maps a key to a position in groups rather than to a pointer, because push_back may move the
  // elements.
  std::map<std::tuple<std::filesystem::path, std::string, std::string>, std::size_t> index;
  for (const auto& file : files) {
    FileGroup key{parent_folder(file.path), template_family(file.path), core::lower(file.file_type), {}};
    // The map key is built from copies, so moving the group into the vector afterwards leaves the
    // index intact. A new key gets the position the group is about to take.
    const auto [slot, added] = index.try_emplace({key.directory, key.family, key.file_type}, groups.size());
    if (added) groups.push_back(std::move(key));
    groups[slot->second].members.push_back(&file);
  }
  // Each group's lower-cased folder made once, not at every comparison.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i)
    order.emplace_back(core::lower(core::path_text(groups[i].directory)), i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const FileGroup& left = groups[a.second];
    const FileGroup& right = groups[b.second];
    return std::tie(a.first, left.family, left.file_type) < std::tie(b.first, right.family, right.file_type);
  });
  std::vector<FileGroup> sorted;
  sorted.reserve(groups.size());
  // The groups can be moved out only now, since the sort above still reads their family and type
  // through the indexes.
  for (const auto& [folder, i] : order) sorted.push_back(std::move(groups[i]));
  return sorted;
}

// Share of the gaps between consecutive (sorted) times that fall within the window, in days.
double interval_share(const std::vector<core::DateTime>& times, double minimum_days, double maximum_days) {
  // With fewer than two times there is no gap to judge, and the division below would have no valid
  // divisor.
  if (times.size() < 2) return 0.0;
  std::size_t within = 0;
  for (std::size_t i = 1; i < times.size(); ++i) {
    const double gap = core::days_between(times[i - 1], times[i]);
    // Both ends count as inside. Weekly gaps of 7, 7 and 14 days give 2/3, below the required
    // share, so one skipped week among four saves rejects the pattern.
    if (gap >= minimum_days && gap <= maximum_days) ++within;
  }
  return static_cast<double>(within) / static_cast<double>(times.size() - 1);
}

// What sets the weekly rule apart from the monthly one.
struct Rule {
  bool weekly;
  std::size_t minimum;
  double minimum_gap_days;
  double maximum_gap_days;
};
// The windows leave room around 7 days and around the 28 to 31 days of a month, while a skipped
// week or month falls outside.
constexpr Rule WEEKLY{true, MIN_WEEKLY_OCCURRENCES, 5.0, 9.0};
constexpr Rule MONTHLY{false, MIN_MONTHLY_OCCURRENCES, 25.0, 35.0};

// Weekly bins by weekday and hour, monthly ones by day of the month and hour.
std::pair<int, int> bin_key(const Rule& rule, const core::DateTime& time) {
  // Minutes are ignored: 9:05 and 9:55 share a bin, 8:59 and 9:01 do not.
  return {rule.weekly ? core::weekday(time) : time.day, time.hour};
}

// The ISO week (weekly) or calendar month (monthly) of a time.
std::pair<int, int> period(const Rule& rule, const core::DateTime& time) {
  if (!rule.weekly) return {time.year, time.month};
  // The ISO year goes with the ISO week, not the calendar year: 30 December 2024 and 1 January
  // 2025 both belong to week 1 of 2025 and must count once.
  const auto week = core::iso_week(time);
  return {week.year, week.week};
}

// The fullest bin; on equal counts the bin whose first member comes first.
std::vector<const core::DiscoveredFile*> dominant_bin(const Rule& rule, const FileGroup& group) {
  // A vector searched in order, not a map, because the order of first appearance settles ties.
  std::vector<std::pair<std::pair<int, int>, std::vector<const core::DiscoveredFile*>>> bins;
  for (const core::DiscoveredFile* file : group.members) {
    const auto key = bin_key(rule, file->modified_at);
    auto bin = std::find_if(bins.begin(), bins.end(), [&](const auto& entry) { return entry.first == key; });
    if (bin == bins.end()) bin = bins.insert(bins.end(), {key, {}});
    bin->second.push_back(file);
  }
  // max_element returns the first of equal maxima, which gives the tie rule. A group is created
  // together with its first member, so there is at least one bin to dereference.
  const auto fullest = std::max_element(bins.begin(), bins.end(),
                                        [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
  return fullest->second;
}

std::optional<CadencePattern> pattern_for_rule(const Rule& rule, const FileGroup& group) {
  const auto bin = dominant_bin(rule, group);
  std::vector<core::DateTime> times;
  times.reserve(bin.size());
  for (const core::DiscoveredFile* file : bin) times.push_back(file->modified_at);
  // The files need not arrive in ascending order, but interval_share measures neighbouring times.
  std::stable_sort(times.begin(), times.end());
  std::set<std::pair<int, int>> periods;
  for (const auto& time : times) periods.insert(period(rule, time));

  const double bin_share = static_cast<double>(bin.size()) / static_cast<double>(group.members.size());
  // Four files saved in the same hour of one Monday fill a bin but cover one week, so the period
  // count rejects them. The share is taken over the whole group: 4 files in the bin out of 6 give
  // 0.67 and fail.
  if (bin.size() < rule.minimum || bin_share < MIN_BIN_SHARE || periods.size() < rule.minimum) return std::nullopt;
  const double gaps_share = interval_share(times, rule.minimum_gap_days, rule.maximum_gap_days);
  if (gaps_share < MIN_BIN_SHARE) return std::nullopt;

  // Members of a bin share one key, so the first one speaks for them all.
  const auto [day, hour] = bin_key(rule, bin.front()->modified_at);
  // Confidence is the mean of the two shares: 4 of 5 files in the bin (0.8) with perfectly regular
  // gaps (1.0) give 0.9.
  CadencePattern pattern{group.directory,
                         group.family,
                         group.file_type,
                         rule.weekly ? "weekly" : "monthly",
                         std::nullopt,
                         hour,
                         static_cast<std::int64_t>(periods.size()),
                         core::round_half_even((bin_share + gaps_share) / 2, 3),
                         {}};
  // For the monthly rule this value is the day of the month, which must not end up in the weekday
  // field.
  if (rule.weekly) pattern.weekday = day;
  // Lists the whole group, including files outside the dominant bin.
  for (const core::DiscoveredFile* file : group.members) pattern.source_paths.push_back(file->path);
  return pattern;
}

std::string_view daypart(int hour) {
  if (hour < 12) return "mornings";
  if (hour < 17) return "afternoons";
  return "evenings";
}

}  // namespace

core::Json to_jsonable(const CadencePattern& p) {
  return core::Json{{"directory", core::to_jsonable(p.directory)},
                    {"family", p.family},
                    {"file_type", p.file_type},
                    {"frequency", p.frequency},
                    {"weekday", p.weekday ? core::Json(*p.weekday) : core::Json(nullptr)},
                    {"hour", p.hour},
                    {"occurrences", p.occurrences},
                    {"confidence", p.confidence},
                    {"source_paths", core::to_jsonable(p.source_paths)}};
}

// Lower-casing comes first because the tokenizer and the month list know only small letters. "Q1
// Report Mar-7.xlsx" gives "q1 report".
std::string template_family(const std::filesystem::path& path) {
  const std::string stem = core::lower(core::file_stem(core::path_text(path.filename())));
  std::string family;
  for (const auto token : ascii_word_tokens(stem)) {
    if (is_date_token(token) || is_month_token(token)) continue;
    if (!family.empty()) family += ' ';
    family += token;
  }
  return family.empty() ? stem : family;
}

std::vector<CadencePattern> detect_cadences(const std::vector<core::DiscoveredFile>& files) {
  std::vector<CadencePattern> patterns;
  for (const FileGroup& group : sorted_groups(files)) {
    auto pattern = pattern_for_rule(WEEKLY, group);
    // Tried only after the weekly rule fails, which keeps a group to one pattern.
    if (!pattern) pattern = pattern_for_rule(MONTHLY, group);
    if (pattern) patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

std::string describe_cadence(const CadencePattern& pattern, std::string_view subject) {
  static constexpr std::array<std::string_view, 7> DAY_NAMES = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                                "Friday", "Saturday", "Sunday"};
  const std::string part(daypart(pattern.hour));
  const std::string count = std::to_string(pattern.occurrences);
  // The range check protects the array index; a weekday outside 0 to 6 falls through to the
  // monthly sentence.
  if (pattern.weekday && *pattern.weekday >= 0 && *pattern.weekday < 7) {
    return std::string(subject) + " batch on " + std::string(DAY_NAMES[static_cast<std::size_t>(*pattern.weekday)]) +
           " " + part + " (" + count + " observed weeks).";
  }
  return std::string(subject) + " batch monthly in the " + part + " (" + count + " observed months).";
}

}  // namespace probe
