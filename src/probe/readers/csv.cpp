#include "probe/readers/csv.h"

#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/text.h"
#include "probe/readers/scratch_buffer.h"
#include "probe/readers/source_error.h"

namespace probe {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr std::string_view CP1252_UNDEFINED_BYTES = "\x81\x8D\x8F\x90\x9D";
constexpr std::size_t SAMPLE_CHUNK_BYTES = std::size_t{1} << 16;
// A field string that grew beyond this is given back after its record, so one huge field does not
// pin its memory for the rest of the file.
constexpr std::size_t RETAINED_FIELD_CAPACITY = std::size_t{1} << 14;

constexpr std::string_view UTF16_LE_BOM = "\xFF\xFE";
constexpr std::string_view UTF16_BE_BOM = "\xFE\xFF";

enum class Encoding { UTF8_SIG, UTF8, CP1252, UTF16 };

Encoding parse_encoding(std::string_view name) {
  if (name == "utf-8-sig") return Encoding::UTF8_SIG;
  if (name == "utf-8") return Encoding::UTF8;
  if (name == "cp1252") return Encoding::CP1252;
  if (name == "utf-16") return Encoding::UTF16;
  throw std::invalid_argument("cannot read CSV text as " + std::string(name) +
                              ": not one of utf-8-sig, utf-8, cp1252, utf-16");
}

// ---- UTF-8 validation, replacing what is ill-formed the way Python's decoder does ----

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// One step of UTF-8 decoding at the start of `n` bytes: a well-formed sequence (`valid`), or the
// ill-formed bytes that Python replaces with a single U+FFFD (the longest prefix that could still
// have begun a well-formed sequence, at least one byte), `cut` when the bytes ran out while the
// sequence was still plausible.
struct Utf8Step {
  std::size_t length = 1;
  bool valid = false;
  bool cut = false;
};

Utf8Step utf8_step(const unsigned char* p, std::size_t n) {
  const unsigned char lead = p[0];
  if (lead < 0x80) return {1, true, false};
  std::size_t length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong forms
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong forms
    if (lead == 0xF4) second_max = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i == n) return {i, false, true};
    const unsigned char low = i == 1 ? second_min : 0x80;
    const unsigned char high = i == 1 ? second_max : 0xBF;
    if (p[i] < low || p[i] > high) return {i, false, false};
  }
  return {length, true, false};
}

bool has_high_bit(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) != 0;
}

// The first byte from `p` on that equals `a`, `b` or `c`, or `end`; eight bytes at a time.
const unsigned char* find_byte_of_three(const unsigned char* p, const unsigned char* end, unsigned char a,
                                        unsigned char b, unsigned char c) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte of a word comes first");
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  // (x - ONES) & ~x marks every zero byte of x, and possibly bytes above one; the lowest mark is
  // always a true zero, which is all that is needed.
  const auto zero_bytes = [](std::uint64_t x) { return (x - ONES) & ~x; };
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t hits =
        (zero_bytes(word ^ (ONES * a)) | zero_bytes(word ^ (ONES * b)) | zero_bytes(word ^ (ONES * c))) & HIGHS;
    if (hits != 0) return p + std::countr_zero(hits) / 8;
    p += 8;
  }
  while (p < end && *p != a && *p != b && *p != c) ++p;
  return p;
}

// Length of the longest well-formed UTF-8 prefix of the `n` bytes at `p`.
std::size_t valid_utf8_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && !has_high_bit(p + i)) i += 8;
    if (i < n && p[i] < 0x80) {
      ++i;
      continue;
    }
    if (i == n) break;
    const Utf8Step step = utf8_step(p + i, n - i);
    if (!step.valid) return i;
    i += step.length;
  }
  return i;
}

// ---- cp1252 ----

// The characters of bytes 0x80..0x9F; zero marks the five bytes the code page leaves undefined.
constexpr std::array<char32_t, 32> CP1252_HIGH_CONTROLS = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The UTF-8 form of every byte from 0x80 up, U+FFFD for the undefined ones.
const std::array<std::string, 128>& cp1252_high_bytes() {
  static const std::array<std::string, 128> table = [] {
    std::array<std::string, 128> utf8;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
      const char32_t cp = i < CP1252_HIGH_CONTROLS.size() ? CP1252_HIGH_CONTROLS[i] : 0x80 + i;
      if (cp == 0) {
        utf8[i] = REPLACEMENT_CHARACTER;
      } else {
        core::append_utf8(utf8[i], cp);
      }
    }
    return utf8;
  }();
  return table;
}

// ---- reading ----

// Fills `want` bytes unless the file ends first; returns how many were read.
std::size_t read_fully(int fd, char* destination, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t count = ::read(fd, destination + got, want - got);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw SourceProfileError(SourceFailure::UNREADABLE_FILE,
                               std::string("cannot read CSV file: ") + std::strerror(errno));
    }
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
  }
  return got;
}

// The file's text as UTF-8, piece by piece, as Python's text files decode it with
// errors='replace' (a leading BOM dropped for "utf-8-sig"). Each piece ends at a character
// boundary; a sequence cut by the end of a read waits for the next read.
class DecodedStream {
 public:
  DecodedStream(int fd, std::string_view encoding, std::size_t chunk_bytes)
      : fd_(fd), encoding_(parse_encoding(encoding)), chunk_bytes_(chunk_bytes), buffer_(chunk_bytes + 4) {}

  // The next piece, valid until the next call; nothing once the file is used up.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    std::memmove(buffer_.data(), buffer_.data() + carried_from_, carried_);
    const std::size_t got = read_fully(fd_, buffer_.data() + carried_, chunk_bytes_);
    const bool final = got < chunk_bytes_;
    std::string_view bytes(buffer_.data(), carried_ + got);
    carried_ = 0;
    done_ = final;
    if (at_start_) bytes = drop_bom(bytes, final);
    if (encoding_ == Encoding::CP1252) return decode_cp1252(bytes);
    if (encoding_ == Encoding::UTF16) return decode_utf16(bytes, final);
    return decode_utf8(bytes, final);
  }

 private:
  std::string_view drop_bom(std::string_view bytes, bool final) {
    at_start_ = false;
    if (encoding_ == Encoding::UTF16) {
      // Python's "utf-16" takes the byte order from the mark and drops it; without one it reads
      // the machine's own order, little-endian here.
      big_endian_ = bytes.starts_with(UTF16_BE_BOM);
      return big_endian_ || bytes.starts_with(UTF16_LE_BOM) ? bytes.substr(2) : bytes;
    }
    if (encoding_ != Encoding::UTF8_SIG) return bytes;
    if (bytes.starts_with(UTF8_BOM)) return bytes.substr(UTF8_BOM.size());
    // Python's utf-8-sig decoder waits for a third byte to tell a BOM from text, and at the end
    // of the file silently drops the one or two bytes it kept waiting.
    if (final && !bytes.empty() && UTF8_BOM.starts_with(bytes)) return {};
    return bytes;
  }

  std::string_view decode_utf8(std::string_view bytes, bool final) {
    const unsigned char* p = bytes_of(bytes);
    const std::size_t valid = valid_utf8_prefix(p, bytes.size());
    if (valid == bytes.size()) return bytes;
    const Utf8Step step = utf8_step(p + valid, bytes.size() - valid);
    if (step.cut && !final) {
      carry(bytes, valid);
      return bytes.substr(0, valid);
    }
    out_.assign(bytes.data(), valid);
    repair_utf8(bytes, valid, final);
    return out_;
  }

  void repair_utf8(std::string_view bytes, std::size_t from, bool final) {
    const unsigned char* p = bytes_of(bytes);
    std::size_t i = from;
    while (i < bytes.size()) {
      const std::size_t valid = valid_utf8_prefix(p + i, bytes.size() - i);
      out_.append(bytes.data() + i, valid);
      i += valid;
      if (i == bytes.size()) break;
      const Utf8Step step = utf8_step(p + i, bytes.size() - i);
      if (step.cut && !final) {
        carry(bytes, i);
        break;
      }
      out_ += REPLACEMENT_CHARACTER;
      i += step.length;
    }
  }

  // Keeps the bytes from `from` on (an unfinished sequence) for the next read.
  void carry(std::string_view bytes, std::size_t from) {
    carried_from_ = static_cast<std::size_t>(bytes.data() - buffer_.data()) + from;
    carried_ = bytes.size() - from;
  }

  // UTF-16 as Python decodes it with errors='replace': an unpaired surrogate becomes one U+FFFD
  // and the unit after it is read afresh; at the end of the file, a high surrogate without its
  // partner and an odd last byte become one U+FFFD together.
  std::string_view decode_utf16(std::string_view bytes, bool final) {
    const unsigned char* p = bytes_of(bytes);
    const auto unit_at = [&](std::size_t i) -> char32_t {
      return big_endian_ ? (char32_t{p[i]} << 8) | p[i + 1] : (char32_t{p[i + 1]} << 8) | p[i];
    };
    out_.clear();
    std::size_t i = 0;
    while (bytes.size() - i >= 2) {
      const char32_t unit = unit_at(i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        core::append_utf8(out_, unit);
        i += 2;
        continue;
      }
      const bool high = unit < 0xDC00;
      if (high && bytes.size() - i < 4) break;  // the partner may come with the next read
      const char32_t low = high ? unit_at(i + 2) : 0;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        core::append_utf8(out_, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 4;
      } else {
        out_ += REPLACEMENT_CHARACTER;
        i += 2;
      }
    }
    if (i < bytes.size()) {
      if (final) {
        out_ += REPLACEMENT_CHARACTER;
      } else {
        carry(bytes, i);
      }
    }
    return out_;
  }

  std::string_view decode_cp1252(std::string_view bytes) {
    const unsigned char* p = bytes_of(bytes);
    std::size_t ascii = 0;
    while (ascii + 8 <= bytes.size() && !has_high_bit(p + ascii)) ascii += 8;
    while (ascii < bytes.size() && p[ascii] < 0x80) ++ascii;
    if (ascii == bytes.size()) return bytes;
    const auto& high = cp1252_high_bytes();
    out_.assign(bytes.data(), ascii);
    for (std::size_t i = ascii; i < bytes.size();) {
      if (p[i] >= 0x80) {
        out_ += high[p[i] - 0x80];
        ++i;
        continue;
      }
      const std::size_t run_start = i;
      while (i < bytes.size() && p[i] < 0x80) ++i;
      out_.append(bytes.data() + run_start, i - run_start);
    }
    return out_;
  }

  int fd_;
  Encoding encoding_;
  std::size_t chunk_bytes_;
  // Room for a chunk plus the bytes carried over from the last one, lent by the thread.
  ScratchBuffer buffer_;
  std::size_t carried_from_ = 0;
  std::size_t carried_ = 0;
  bool at_start_ = true;
  bool done_ = false;
  bool big_endian_ = false;  // UTF-16 only
  std::string out_;          // the piece, when it is not the bytes as read
};

// ---- records ----

struct Char {
  char32_t code_point;
  std::size_t length;
};

// The character at `pos` of well-formed UTF-8 text.
Char char_at(std::string_view text, std::size_t pos) {
  const unsigned char* p = bytes_of(text) + pos;
  if (p[0] < 0x80) return {p[0], 1};
  if (p[0] < 0xE0) return {(char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu), 2};
  if (p[0] < 0xF0) {
    return {(char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu), 3};
  }
  return {
      (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) | (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu),
      4};
}

// The single character a dialect setting holds.
char32_t dialect_character(std::string_view text, std::string_view what) {
  const bool one_character =
      !text.empty() && utf8_step(bytes_of(text), text.size()).valid && char_at(text, 0).length == text.size();
  if (!one_character) throw std::invalid_argument("CSV " + std::string(what) + " must be one character");
  const char32_t c = char_at(text, 0).code_point;
  // Python's reader sees line breaks only at the end of a line it is given; as a delimiter or
  // quote they would depend on how the file was split into lines.
  if (c == '\r' || c == '\n') throw std::invalid_argument("CSV " + std::string(what) + " cannot be a line break");
  return c;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (const unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// The state machine of Python's _csv reader (non-strict, no escape character), fed with text in
// pieces. Runs of ordinary characters inside a field are copied whole.
class RecordParser {
 public:
  RecordParser(const CsvDialect& dialect, const std::function<void(std::span<const std::string>)>& visit)
      : delimiter_(dialect_character(dialect.delimiter, "delimiter")),
        quotechar_(dialect_character(dialect.quotechar, "quote character")),
        delimiter_text_(dialect.delimiter),
        quote_text_(dialect.quotechar),
        doublequote_(dialect.doublequote),
        skipinitialspace_(dialect.skipinitialspace),
        visit_(visit),
        fields_(1) {
    for (const unsigned char byte : {'\r', '\n', ' '}) field_start_specials_[byte] = true;
    field_start_specials_[static_cast<unsigned char>(delimiter_text_[0])] = true;
    field_start_specials_[static_cast<unsigned char>(quote_text_[0])] = true;
  }

  void feed(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      if (state_ == State::IN_FIELD || state_ == State::IN_QUOTED_FIELD) {
        const std::size_t stop = state_ == State::IN_FIELD ? find_unquoted_stop(text, pos) : find_quote(text, pos);
        add_text(text.substr(pos, stop - pos));
        pos = stop;
        if (pos == text.size()) break;
      } else if ((state_ == State::START_FIELD || state_ == State::START_RECORD) &&
                 !field_start_specials_[static_cast<unsigned char>(text[pos])]) {
        // An ordinary first character: the run that follows is copied together with it.
        state_ = State::IN_FIELD;
        continue;
      }
      const Char c = char_at(text, pos);
      process_char(c.code_point, text.substr(pos, c.length));
      pos += c.length;
    }
  }

  // The end of the file: a record still open is complete, even inside a quoted field.
  void finish() {
    switch (state_) {
      case State::START_FIELD:
      case State::IN_FIELD:
      case State::IN_QUOTED_FIELD:
      case State::QUOTE_IN_QUOTED_FIELD:
        save_field();
        end_record();
        break;
      case State::START_RECORD:
      case State::AFTER_CR:
        break;
    }
    state_ = State::START_RECORD;
  }

 private:
  enum class State { START_RECORD, START_FIELD, IN_FIELD, IN_QUOTED_FIELD, QUOTE_IN_QUOTED_FIELD, AFTER_CR };

  static bool is_line_break(char32_t c) { return c == '\n' || c == '\r'; }

  void process_char(char32_t c, std::string_view text) {
    switch (state_) {
      case State::START_RECORD:
        if (is_line_break(c)) {
          end_line(c);
          return;
        }
        state_ = State::START_FIELD;
        [[fallthrough]];
      case State::START_FIELD:
        if (is_line_break(c)) {
          save_field();
          end_line(c);
        } else if (c == quotechar_) {
          state_ = State::IN_QUOTED_FIELD;
        } else if (c == ' ' && skipinitialspace_) {
        } else if (c == delimiter_) {
          save_field();
        } else {
          add_text(text);
          state_ = State::IN_FIELD;
        }
        return;
      case State::IN_FIELD:
        if (is_line_break(c)) {
          save_field();
          end_line(c);
        } else if (c == delimiter_) {
          save_field();
          state_ = State::START_FIELD;
        } else {
          add_text(text);
        }
        return;
      case State::IN_QUOTED_FIELD:
        if (c == quotechar_) {
          state_ = doublequote_ ? State::QUOTE_IN_QUOTED_FIELD : State::IN_FIELD;
        } else {
          add_text(text);
        }
        return;
      case State::QUOTE_IN_QUOTED_FIELD:
        if (c == quotechar_) {
          add_text(text);
          state_ = State::IN_QUOTED_FIELD;
        } else if (c == delimiter_) {
          save_field();
          state_ = State::START_FIELD;
        } else if (is_line_break(c)) {
          save_field();
          end_line(c);
        } else {
          add_text(text);
          state_ = State::IN_FIELD;
        }
        return;
      case State::AFTER_CR:
        // "\r\n" is one line end; anything else after "\r" begins the next record.
        state_ = State::START_RECORD;
        if (c != '\n') process_char(c, text);
        return;
    }
  }

  // Where an unquoted field's run of ordinary characters ends: a line break or the delimiter.
  std::size_t find_unquoted_stop(std::string_view text, std::size_t pos) const {
    const unsigned char* begin = bytes_of(text);
    const unsigned char* end = begin + text.size();
    const auto delimiter_lead = static_cast<unsigned char>(delimiter_text_[0]);
    for (const unsigned char* p = begin + pos;; ++p) {
      p = find_byte_of_three(p, end, '\r', '\n', delimiter_lead);
      // A lead byte from 0x80 up starts a multi-byte delimiter only when the whole character follows.
      if (p == end || *p < 0x80 || text.substr(p - begin).starts_with(delimiter_text_)) return p - begin;
    }
  }

  std::size_t find_quote(std::string_view text, std::size_t pos) const {
    for (;;) {
      const void* hit = std::memchr(text.data() + pos, quote_text_[0], text.size() - pos);
      if (hit == nullptr) return text.size();
      pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
      if (quote_text_.size() == 1 || text.substr(pos).starts_with(quote_text_)) return pos;
      ++pos;
    }
  }

  void add_text(std::string_view text) {
    if (text.empty()) return;
    std::string& field = fields_[field_count_];
    field.append(text);
    if (field.size() > CSV_FIELD_LIMIT) check_field_limit(field);
  }

  // Fields are limited in characters; bytes bound them from above, so characters are counted
  // only once the bytes pass the limit.
  void check_field_limit(const std::string& field) {
    counted_chars_ += count_code_points(std::string_view(field).substr(counted_bytes_));
    counted_bytes_ = field.size();
    if (counted_chars_ > CSV_FIELD_LIMIT) {
      throw SourceProfileError(SourceFailure::FIELD_TOO_LONG,
                               "field larger than field limit (" + std::to_string(CSV_FIELD_LIMIT) + ")");
    }
  }

  void save_field() {
    if (field_count_ == CSV_MAX_RECORD_FIELDS) throw_too_many_fields();
    ++field_count_;
    if (field_count_ == fields_.size()) {
      fields_.emplace_back();
    } else {
      fields_[field_count_].clear();
    }
    counted_bytes_ = 0;
    counted_chars_ = 0;
  }

  [[noreturn]] static void throw_too_many_fields() {
    throw SourceProfileError(SourceFailure::LIMIT_EXCEEDED,
                             "record with more than " + std::to_string(CSV_MAX_RECORD_FIELDS) + " fields");
  }

  void end_line(char32_t line_break) {
    end_record();
    state_ = line_break == '\r' ? State::AFTER_CR : State::START_RECORD;
  }

  void end_record() {
    visit_(std::span<const std::string>(fields_.data(), field_count_));
    for (std::size_t i = 0; i <= field_count_; ++i) {
      if (fields_[i].capacity() > RETAINED_FIELD_CAPACITY) std::string().swap(fields_[i]);
    }
    field_count_ = 0;
    fields_[0].clear();
    counted_bytes_ = 0;
    counted_chars_ = 0;
  }

  char32_t delimiter_;
  char32_t quotechar_;
  std::string delimiter_text_;
  std::string quote_text_;
  bool doublequote_;
  bool skipinitialspace_;
  const std::function<void(std::span<const std::string>)>& visit_;
  std::array<bool, 256> field_start_specials_{};  // first bytes that START_FIELD does not just copy
  State state_ = State::START_RECORD;
  // The record's fields, then the one being read; strings keep their buffers across records.
  std::vector<std::string> fields_;
  std::size_t field_count_ = 0;
  std::size_t counted_bytes_ = 0;  // how much of the current field counted_chars_ covers
  std::size_t counted_chars_ = 0;
};

}  // namespace

void StrictCsvDecoding::feed(std::string_view bytes) {
  const char* next = bytes.data();
  const char* const end = next + bytes.size();
  while (next != end) {
    // Both encodings take every byte below 0x80 as it is: runs of them are passed eight at a time.
    if (needed_ == 0) {
      std::uint64_t word = 0;
      while (end - next >= 8 && (std::memcpy(&word, next, 8), (word & 0x8080808080808080U) == 0)) next += 8;
      if (next == end) break;
    }
    const auto b = static_cast<unsigned char>(*next++);
    if (b >= 0x80 && CP1252_UNDEFINED_BYTES.find(static_cast<char>(b)) != std::string_view::npos) cp1252_valid_ = false;
    if (!utf8_valid_) {
      if (!cp1252_valid_) return;
      continue;
    }
    if (needed_ == 0) {
      start(b);
    } else if (b < low_ || b > high_) {
      utf8_valid_ = false;
    } else {
      --needed_;
      low_ = 0x80;
      high_ = 0xBF;
    }
  }
}

void StrictCsvDecoding::start(unsigned char b) {
  low_ = 0x80;
  high_ = 0xBF;
  if (b < 0x80) return;
  if (b >= 0xC2 && b <= 0xDF) {
    needed_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    needed_ = 2;
    if (b == 0xE0) low_ = 0xA0;
    if (b == 0xED) high_ = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    needed_ = 3;
    if (b == 0xF0) low_ = 0x90;
    if (b == 0xF4) high_ = 0x8F;
  } else {
    utf8_valid_ = false;
  }
}

std::optional<std::string_view> StrictCsvDecoding::encoding() const {
  if (utf8_valid_ && needed_ == 0) return "utf-8-sig";
  if (cp1252_valid_) return "cp1252";
  return std::nullopt;
}

std::string detect_encoding(std::string_view first_bytes) {
  if (first_bytes.starts_with(UTF16_LE_BOM) || first_bytes.starts_with(UTF16_BE_BOM)) return "utf-16";
  const std::string_view probe = first_bytes.substr(0, ENCODING_PROBE_BYTES);
  if (valid_utf8_prefix(bytes_of(probe), probe.size()) == probe.size()) return "utf-8-sig";
  return probe.find_first_of(CP1252_UNDEFINED_BYTES) == std::string_view::npos ? "cp1252" : "utf-8";
}

void read_csv_records(int fd, std::string_view encoding, const CsvDialect& dialect,
                      const std::function<void(std::span<const std::string>)>& visit) {
  RecordParser parser(dialect, visit);
  DecodedStream stream(fd, encoding, CSV_READ_CHUNK_BYTES);
  while (const auto piece = stream.next()) parser.feed(*piece);
  parser.finish();
}

std::string read_decoded_sample(int fd, std::string_view encoding, std::size_t max_chars) {
  DecodedStream stream(fd, encoding, SAMPLE_CHUNK_BYTES);
  std::string sample;
  std::size_t chars = 0;
  bool after_cr = false;
  while (const auto piece = stream.next()) {
    for (const char byte : *piece) {
      const bool continuation = (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
      if (continuation) {
        sample += byte;
        continue;
      }
      const bool second_half_of_crlf = byte == '\n' && after_cr;
      after_cr = byte == '\r';
      if (second_half_of_crlf) continue;
      if (chars == max_chars) return sample;
      ++chars;
      sample += after_cr ? '\n' : byte;
    }
  }
  return sample;
}

}  // namespace probe
