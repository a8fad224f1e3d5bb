// Dialect sniffing: the two-stage rule of Python's csv.Sniffer, worked on the sample's code points
// so that its regular expressions can be followed step by step.
#include "probe/readers/csv.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/text.h"

namespace probe {
namespace {

using Text = std::u32string;
constexpr char32_t NO_CHAR = 0xFFFFFFFF;
constexpr std::array<char32_t, 5> PREFERRED_DELIMITERS = {',', '\t', ';', ' ', ':'};
constexpr char32_t ASCII_CANDIDATES = 127;  // the second stage weighs characters 0..126

Text code_points(std::string_view utf8) {
  Text text;
  text.reserve(utf8.size());
  core::for_each_code_point(utf8, [&](std::uint32_t cp) { text.push_back(cp); });
  return text;
}

std::string utf8(char32_t cp) {
  std::string text;
  core::append_utf8(text, cp);
  return text;
}

bool is_quote(char32_t c) { return c == '"' || c == '\''; }

// The sniffer's delimiter class [^\w\n"'].
bool is_delimiter_candidate(char32_t c) { return !core::is_python_word_char(c) && c != '\n' && !is_quote(c); }

// Counts in first-seen order. The winner is what Python's max(d, key=d.get) picks: the highest
// count, the earliest key on a tie.
class OrderedTally {
 public:
  void add(char32_t key) {
    const auto [it, inserted] = index_.try_emplace(key, counts_.size());
    if (inserted) counts_.emplace_back(key, 0);
    ++counts_[it->second].second;
  }
  bool empty() const { return counts_.empty(); }
  std::pair<char32_t, int> most_common() const {
    std::pair<char32_t, int> best = counts_.front();
    for (const auto& entry : counts_) {
      if (entry.second > best.second) best = entry;
    }
    return best;
  }

 private:
  std::unordered_map<char32_t, std::size_t> index_;
  std::vector<std::pair<char32_t, int>> counts_;
};

// ---- stage 1: quoted stretches bounded by a delimiter ----

// The four patterns the sniffer tries in turn, the first with any match deciding:
//   DELIM_QUOTE_DELIM  (?P<delim>[^\w\n"'])(?P<space> ?)(?P<quote>["']).*?(?P=quote)(?P=delim)
//   LINE_QUOTE_DELIM   (?:^|\n)(?P<quote>["']).*?(?P=quote)(?P<delim>[^\w\n"'])(?P<space> ?)
//   DELIM_QUOTE_LINE   (?P<delim>[^\w\n"'])(?P<space> ?)(?P<quote>["']).*?(?P=quote)(?:$|\n)
//   LINE_QUOTE_LINE    (?:^|\n)(?P<quote>["']).*?(?P=quote)(?:$|\n)
// with "." matching line breaks and ^ and $ matching at every line.
enum class QuotePattern { DELIM_QUOTE_DELIM, LINE_QUOTE_DELIM, DELIM_QUOTE_LINE, LINE_QUOTE_LINE };
constexpr std::array<QuotePattern, 4> QUOTE_PATTERNS = {QuotePattern::DELIM_QUOTE_DELIM, QuotePattern::LINE_QUOTE_DELIM,
                                                        QuotePattern::DELIM_QUOTE_LINE, QuotePattern::LINE_QUOTE_LINE};

struct QuotedMatch {
  char32_t quote;
  char32_t delimiter;  // NO_CHAR for LINE_QUOTE_LINE
  bool space;
  std::size_t end;
};

struct Opening {
  std::size_t quote_at;
  bool space;
};

// (?P<delim>[^\w\n"'])(?P<space> ?)(?P<quote>["']) at `p`. The optional space is tried first, and
// giving it back never helps: a space is not a quote.
std::optional<Opening> opening_after_delimiter(const Text& text, std::size_t p) {
  if (!is_delimiter_candidate(text[p]) || p + 1 >= text.size()) return std::nullopt;
  if (text[p + 1] == ' ') {
    if (p + 2 < text.size() && is_quote(text[p + 2])) return Opening{p + 2, true};
    return std::nullopt;
  }
  if (is_quote(text[p + 1])) return Opening{p + 1, false};
  return std::nullopt;
}

// (?:^|\n)(?P<quote>["']) at `p`: where the quote is.
std::optional<std::size_t> opening_at_line_start(const Text& text, std::size_t p) {
  if ((p == 0 || text[p - 1] == '\n') && is_quote(text[p])) return p;
  if (text[p] == '\n' && p + 1 < text.size() && is_quote(text[p + 1])) return p + 1;
  return std::nullopt;
}

// Where the lazy .*? of a pattern stops: the first position from `from` on that holds the quote
// and is followed by what the pattern wants next (the text's size when there is none). The
// searches of one findall start at growing positions, so an answer is reused while it still
// lies ahead, which keeps a sample full of unmatched quotes from costing quadratic time.
class ClosingQuoteSearch {
 public:
  explicit ClosingQuoteSearch(const Text& text) : text_(text) {}

  template <typename Follows>
  std::size_t find(std::size_t from, char32_t quote, char32_t delimiter, Follows follows) {
    const auto [it, inserted] = memo_.try_emplace({quote, delimiter}, Memo{});
    Memo& memo = it->second;
    if (!inserted && from >= memo.from && from <= memo.found) return memo.found;
    std::size_t k = from;
    while (k < text_.size() && !(text_[k] == quote && follows(k + 1))) ++k;
    memo = Memo{from, k};
    return k;
  }

 private:
  struct Memo {
    std::size_t from = 0;
    std::size_t found = 0;
  };
  const Text& text_;
  std::map<std::pair<char32_t, char32_t>, Memo> memo_;
};

std::optional<QuotedMatch> match_at(const Text& text, std::size_t p, QuotePattern pattern, ClosingQuoteSearch& search) {
  const std::size_t n = text.size();
  const auto followed_by_line_end = [&](std::size_t i) { return i == n || text[i] == '\n'; };
  switch (pattern) {
    case QuotePattern::DELIM_QUOTE_DELIM: {
      const auto opening = opening_after_delimiter(text, p);
      if (!opening) return std::nullopt;
      const char32_t quote = text[opening->quote_at];
      const char32_t delimiter = text[p];
      const std::size_t k = search.find(opening->quote_at + 1, quote, delimiter,
                                        [&](std::size_t i) { return i < n && text[i] == delimiter; });
      if (k == n) return std::nullopt;
      return QuotedMatch{quote, delimiter, opening->space, k + 2};
    }
    case QuotePattern::LINE_QUOTE_DELIM: {
      const auto quote_at = opening_at_line_start(text, p);
      if (!quote_at) return std::nullopt;
      const char32_t quote = text[*quote_at];
      const std::size_t k = search.find(*quote_at + 1, quote, NO_CHAR,
                                        [&](std::size_t i) { return i < n && is_delimiter_candidate(text[i]); });
      if (k == n) return std::nullopt;
      const bool space = k + 2 < n && text[k + 2] == ' ';
      return QuotedMatch{quote, text[k + 1], space, k + 2 + (space ? 1 : 0)};
    }
    case QuotePattern::DELIM_QUOTE_LINE: {
      const auto opening = opening_after_delimiter(text, p);
      if (!opening) return std::nullopt;
      const char32_t quote = text[opening->quote_at];
      const std::size_t k = search.find(opening->quote_at + 1, quote, NO_CHAR, followed_by_line_end);
      if (k == n) return std::nullopt;
      return QuotedMatch{quote, text[p], opening->space, k + 1};
    }
    case QuotePattern::LINE_QUOTE_LINE: {
      const auto quote_at = opening_at_line_start(text, p);
      if (!quote_at) return std::nullopt;
      const char32_t quote = text[*quote_at];
      const std::size_t k = search.find(*quote_at + 1, quote, NO_CHAR, followed_by_line_end);
      if (k == n) return std::nullopt;
      return QuotedMatch{quote, NO_CHAR, false, k + 1};
    }
  }
  return std::nullopt;
}

// re.findall: non-overlapping matches, left to right.
std::vector<QuotedMatch> find_all(const Text& text, QuotePattern pattern) {
  ClosingQuoteSearch search(text);
  std::vector<QuotedMatch> matches;
  std::size_t p = 0;
  while (p < text.size()) {
    const auto match = match_at(text, p, pattern, search);
    if (match) {
      matches.push_back(*match);
      p = match->end;
    } else {
      ++p;
    }
  }
  return matches;
}

// Whether some field holds three quotes: a search for
//   ((delim)|^)\W*quote[^delim\n]*quote[^delim\n]*quote\W*((delim)|$)
// (per line). The line break and the delimiter are both \W, so the pattern amounts to: within
// one stretch between delimiters and line breaks, a quote reachable from a field start over \W
// characters only, two more quotes after it, and nothing but \W after the last quote.
bool has_doubled_quotes(const Text& text, char32_t quote, char32_t delimiter) {
  if (delimiter == NO_CHAR) {  // the pattern reduces to three quotes on one line
    int quotes = 0;
    for (const char32_t c : text) {
      if (c == '\n') quotes = 0;
      if (c == quote && ++quotes == 3) return true;
    }
    return false;
  }
  bool reachable = true;  // a field start lies behind the current run of \W characters
  bool opened = false;    // the stretch holds a reachable first quote
  int quotes_after = 0;
  bool word_after_last_quote = false;
  for (const char32_t c : text) {
    if (c == delimiter || c == '\n') {
      if (opened && quotes_after >= 2 && !word_after_last_quote) return true;
      reachable = true;
      opened = false;
      quotes_after = 0;
      word_after_last_quote = false;
    } else if (c == quote) {
      if (opened) {
        ++quotes_after;
        word_after_last_quote = false;
      } else {
        opened = reachable;
      }
    } else if (core::is_python_word_char(c)) {
      reachable = false;
      word_after_last_quote = true;
    }
  }
  return opened && quotes_after >= 2 && !word_after_last_quote;
}

struct QuoteGuess {
  char32_t quote = NO_CHAR;
  bool doublequote = false;
  char32_t delimiter = NO_CHAR;
  bool skipinitialspace = false;
};

// Whether `c` may be the delimiter: any character without a restriction, else one of `allowed`.
bool is_allowed(char32_t c, std::string_view allowed) {
  return allowed.empty() || (c < 0x80 && allowed.find(static_cast<char>(c)) != std::string_view::npos);
}

QuoteGuess guess_quote_and_delimiter(const Text& text, std::string_view allowed) {
  std::vector<QuotedMatch> matches;
  for (const QuotePattern pattern : QUOTE_PATTERNS) {
    matches = find_all(text, pattern);
    if (!matches.empty()) break;
  }
  if (matches.empty()) return {};
  OrderedTally quotes;
  OrderedTally delimiters;
  int spaces = 0;
  for (const auto& match : matches) {
    quotes.add(match.quote);
    if (match.delimiter == NO_CHAR) continue;
    if (is_allowed(match.delimiter, allowed)) delimiters.add(match.delimiter);
    if (match.space) ++spaces;
  }
  QuoteGuess guess;
  guess.quote = quotes.most_common().first;
  if (!delimiters.empty()) {
    const auto [delimiter, count] = delimiters.most_common();
    guess.delimiter = delimiter;
    // Every match, whatever its delimiter, adds its space: the comparison is Python's.
    guess.skipinitialspace = count == spaces;
  }
  guess.doublequote = has_doubled_quotes(text, guess.quote, guess.delimiter);
  return guess;
}

// ---- stage 2: the character with the most consistent count per line ----

struct DelimiterGuess {
  char32_t delimiter = NO_CHAR;
  bool skipinitialspace = false;
};

// How many lines held a character `frequency` times (or, for a mode, that count less the lines
// that held it any other number of times).
struct FrequencyCount {
  int frequency;
  int lines;
};

std::vector<std::u32string_view> non_empty_lines(const Text& text) {
  std::vector<std::u32string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(U'\n', start);
    if (end == Text::npos) end = text.size();
    if (end > start) lines.emplace_back(text.data() + start, end - start);
    start = end + 1;
  }
  return lines;
}

// Python's str.count of the two characters `delimiter` and a space: non-overlapping, from the left.
bool space_follows_each(std::u32string_view line, char32_t delimiter) {
  int delimiters = 0;
  int followed = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == delimiter) ++delimiters;
  }
  for (std::size_t i = 0; i + 1 < line.size();) {
    if (line[i] == delimiter && line[i + 1] == ' ') {
      ++followed;
      i += 2;
    } else {
      ++i;
    }
  }
  return delimiters == followed;
}

void tally_frequency(std::vector<FrequencyCount>& tally, int frequency) {
  for (auto& entry : tally) {
    if (entry.frequency == frequency) {
      ++entry.lines;
      return;
    }
  }
  tally.push_back({frequency, 1});
}

// The most common frequency (the first seen on a tie), its line count reduced by all the others.
FrequencyCount mode_of(const std::vector<FrequencyCount>& tally) {
  FrequencyCount mode = tally.front();
  int all_lines = 0;
  for (const auto& entry : tally) {
    if (entry.lines > mode.lines) mode = entry;
    all_lines += entry.lines;
  }
  return {mode.frequency, mode.lines - (all_lines - mode.lines)};
}

using FrequencyTallies = std::array<std::vector<FrequencyCount>, ASCII_CANDIDATES>;

void tally_line(FrequencyTallies& tallies, std::u32string_view line) {
  std::array<int, ASCII_CANDIDATES> counts{};
  for (const char32_t c : line) {
    if (c < ASCII_CANDIDATES) ++counts[c];
  }
  for (char32_t c = 0; c < ASCII_CANDIDATES; ++c) tally_frequency(tallies[c], counts[c]);
}

// The characters whose mode holds for the most lines, lowering the bar from 100 % by steps of
// 0.01 down to 90 % until some qualify (the same floating-point steps as Python's).
std::map<char32_t, FrequencyCount> consistent_characters(const FrequencyTallies& tallies, double total,
                                                         std::string_view allowed) {
  std::vector<std::pair<char32_t, FrequencyCount>> modes;
  for (char32_t c = 0; c < ASCII_CANDIDATES; ++c) {
    if (!is_allowed(c, allowed)) continue;
    const auto& tally = tallies[c];
    if (tally.size() == 1 && tally.front().frequency == 0) continue;
    modes.emplace_back(c, mode_of(tally));
  }
  std::map<char32_t, FrequencyCount> delimiters;
  for (double consistency = 1.0; delimiters.empty() && consistency >= 0.9; consistency -= 0.01) {
    for (const auto& [c, mode] : modes) {
      if (mode.frequency > 0 && mode.lines > 0 && mode.lines / total >= consistency) delimiters[c] = mode;
    }
  }
  return delimiters;
}

DelimiterGuess guess_delimiter(const Text& text, std::string_view allowed) {
  const auto lines = non_empty_lines(text);
  const std::size_t chunk = std::min<std::size_t>(10, lines.size());
  FrequencyTallies tallies;
  std::map<char32_t, FrequencyCount> delimiters;
  for (std::size_t start = 0, iteration = 1; start < lines.size(); start += chunk, ++iteration) {
    for (std::size_t i = start; i < std::min(start + chunk, lines.size()); ++i) tally_line(tallies, lines[i]);
    const double total = static_cast<double>(std::min(chunk * iteration, lines.size()));
    delimiters = consistent_characters(tallies, total, allowed);
    // Python keeps the first candidates it finds; later chunks only decide between none and one.
    if (!delimiters.empty()) break;
  }
  if (delimiters.empty()) return {};
  const auto chosen = [&](char32_t delimiter) {
    return DelimiterGuess{delimiter, space_follows_each(lines.front(), delimiter)};
  };
  if (delimiters.size() == 1) return chosen(delimiters.begin()->first);
  for (const char32_t preferred : PREFERRED_DELIMITERS) {
    if (delimiters.contains(preferred)) return chosen(preferred);
  }
  const auto dominant = std::max_element(delimiters.begin(), delimiters.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.frequency, a.second.lines, a.first) <
           std::tie(b.second.frequency, b.second.lines, b.first);
  });
  return chosen(dominant->first);
}

}  // namespace

std::optional<CsvDialect> sniff_dialect(std::string_view sample, std::string_view delimiters) {
  const Text text = code_points(sample);
  const QuoteGuess quoted = guess_quote_and_delimiter(text, delimiters);
  DelimiterGuess delimiter{quoted.delimiter, quoted.skipinitialspace};
  if (delimiter.delimiter == NO_CHAR) delimiter = guess_delimiter(text, delimiters);
  if (delimiter.delimiter == NO_CHAR) return std::nullopt;
  CsvDialect dialect;
  dialect.delimiter = utf8(delimiter.delimiter);
  dialect.quotechar = utf8(quoted.quote == NO_CHAR ? U'"' : quoted.quote);
  dialect.doublequote = quoted.doublequote;
  dialect.skipinitialspace = delimiter.skipinitialspace;
  return dialect;
}

std::string dialect_name(const CsvDialect& dialect) {
  return "delimiter=" + dialect.delimiter + ";quotechar=" + dialect.quotechar;
}

}  // namespace probe
