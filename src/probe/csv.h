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

// "utf-8-sig" when the bytes are valid UTF-8 (a sequence cut at the end of the probe counts as
// invalid, as a strict decoder would judge it), else "cp1252" unless they hold one of its five
// undefined bytes, else "utf-8".
std::string detect_encoding(std::string_view first_bytes);

struct CsvDialect {
  std::string delimiter = ",";   // one character, UTF-8 encoded (any character can be one)
  std::string quotechar = "\"";  // one character, UTF-8 encoded
  bool doublequote = true;
  bool skipinitialspace = false;
  bool operator==(const CsvDialect&) const = default;
};

// Sniffs the dialect of `sample` (UTF-8 text, line ends already normalised to "\n") with the
// two-stage rule of Python's csv.Sniffer; nothing when no delimiter is found.
std::optional<CsvDialect> sniff_dialect(std::string_view sample);

// "delimiter=<d>;quotechar=<q>", the delimiter written as it is (a tab literally).
std::string dialect_name(const CsvDialect& dialect);

// Reads the file as `encoding` (undecodable bytes become U+FFFD), streaming, and calls `visit`
// with each record's fields (UTF-8). Records end at "\n", "\r" or "\r\n"; a blank line is a record
// with no fields. Throws SourceProfileError(FIELD_TOO_LONG) for a field over CSV_FIELD_LIMIT
// characters and SourceProfileError(UNREADABLE_FILE) when reading fails. `fd` is an open,
// readable descriptor positioned at the start.
void read_csv_records(int fd, std::string_view encoding, const CsvDialect& dialect,
                      const std::function<void(std::span<const std::string>)>& visit);

// The first `max_chars` characters of the decoded file (U+FFFD for undecodable bytes, line ends
// normalised to "\n"), read from `fd` positioned at the start.
std::string read_decoded_sample(int fd, std::string_view encoding, std::size_t max_chars = DIALECT_SAMPLE_CHARS);

}  // namespace probe
