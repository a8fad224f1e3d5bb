// Reading CSV files as people's spreadsheets export them: encoding detection, dialect sniffing
// and a streaming record reader with the semantics of Python's csv module.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace probe {

inline constexpr std::size_t ENCODING_PROBE_BYTES = 4096;
inline constexpr std::size_t DIALECT_SAMPLE_CHARS = 8192;
inline constexpr std::size_t CSV_FIELD_LIMIT = 131072;
// Bytes asked of each read(2); a character or a line end may straddle two reads.
inline constexpr std::size_t CSV_READ_CHUNK_BYTES = std::size_t{1} << 18;
// The most fields one record may have. The reader keeps a whole record in memory, so a file
// without line ends but with millions of delimiters would otherwise cost memory in proportion to
// the file; no spreadsheet program writes rows anywhere near this wide.
inline constexpr std::size_t CSV_MAX_RECORD_FIELDS = std::size_t{1} << 20;

// "utf-16" when the bytes begin with a UTF-16 byte-order mark (FF FE or FE FF, which never start
// UTF-8 text); else "utf-8-sig" when they are valid UTF-8 (a sequence cut at the end of the probe
// counts as invalid, as a strict decoder would judge it), else "cp1252" unless they hold one of
// its five undefined bytes, else "utf-8". Only the first ENCODING_PROBE_BYTES bytes are looked at.
std::string detect_encoding(std::string_view first_bytes);

// Which of "utf-8-sig", "utf-8" and "cp1252" decode a whole file strictly, judged over its bytes
// fed in pieces (a character may straddle two). UTF-8 is checked as Python's strict decoder does:
// overlong forms, surrogates, code points past U+10FFFF and a sequence cut by the end are refused.
class StrictCsvDecoding {
 public:
  void feed(std::string_view bytes);
  // "utf-8-sig" for valid UTF-8 (which "utf-8" would also decode, but the byte-order mark is then
  // dropped), else "cp1252" unless one of its five undefined bytes occurred, else nothing.
  std::optional<std::string_view> encoding() const;

 private:
  void start(unsigned char b);

  bool utf8_valid_ = true;
  bool cp1252_valid_ = true;
  int needed_ = 0;
  unsigned char low_ = 0x80, high_ = 0xBF;
};

struct CsvDialect {
  std::string delimiter = ",";   // one character, UTF-8 encoded (any character can be one)
  std::string quotechar = "\"";  // one character, UTF-8 encoded
  bool doublequote = true;
  bool skipinitialspace = false;
  bool operator==(const CsvDialect&) const = default;
};

// Sniffs the dialect of `sample` (UTF-8 text, line ends already normalised to "\n") with the
// two-stage rule of Python's csv.Sniffer; nothing when no delimiter is found. Non-empty
// `delimiters` (ASCII characters) restricts the candidates as csv.Sniffer's own argument does.
std::optional<CsvDialect> sniff_dialect(std::string_view sample, std::string_view delimiters = {});

// "delimiter=<d>;quotechar=<q>", the delimiter written as it is (a tab literally).
std::string dialect_name(const CsvDialect& dialect);

// Reads the file as `encoding` ("utf-8-sig", "utf-8", "cp1252" or "utf-16", whose byte-order
// mark picks the byte order, little-endian without one; undecodable bytes and unpaired surrogates
// become U+FFFD), streaming, and calls `visit` with each record's fields (UTF-8). The strings are reused
// for later records: they are valid only during the call. Records end at "\n", "\r" or "\r\n";
// a blank line is a record with no fields. Throws SourceProfileError(FIELD_TOO_LONG) for a field
// over CSV_FIELD_LIMIT characters, SourceProfileError(LIMIT_EXCEEDED) for a record of more than
// CSV_MAX_RECORD_FIELDS fields and SourceProfileError(UNREADABLE_FILE) when reading fails; records
// before the failing one have been visited. Throws std::invalid_argument for another encoding or
// a dialect whose delimiter or quote character is not one character or is a line break.
// `fd` is an open, readable descriptor positioned at the start.
void read_csv_records(int fd, std::string_view encoding, const CsvDialect& dialect,
                      const std::function<void(std::span<const std::string>)>& visit);

// The first `max_chars` characters of the decoded file (U+FFFD for undecodable bytes, line ends
// normalised to "\n"), read from `fd` positioned at the start. Throws as read_csv_records does
// for an unreadable file or another encoding.
std::string read_decoded_sample(int fd, std::string_view encoding, std::size_t max_chars = DIALECT_SAMPLE_CHARS);

}  // namespace probe
