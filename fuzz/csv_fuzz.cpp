// Runs the CSV steps of source profiling over arbitrary bytes: encoding detection, the decoded
// sample, dialect sniffing and the record reader, checking what their callers rely on.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "probe/readers/csv.h"
#include "probe/tabular.h"

namespace {

// Aborts instead of throwing, so a check that fails inside the record callback is not taken by the
// catch below and the fuzzer sees a crash.
void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "csv_fuzz: %s\n", what);
  std::abort();
}

// The number of characters of well-formed UTF-8 text; SIZE_MAX when it is not well-formed.
std::size_t utf8_length(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // Bytes 0x80 to 0xC1 are continuation bytes or overlong leads, and 0xF5 upwards would pass
    // U+10FFFF, so both get length 0. Lead 0xC3 gives 2, so C3 A9 counts as one character.
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    // SIZE_MAX lets the callers refuse malformed text with the same test that refuses text of the
    // wrong length. The size test also keeps the loop below inside the view.
    if (length == 0 || i + length > text.size()) return SIZE_MAX;
    for (std::size_t j = 1; j < length; ++j) {
      if ((static_cast<unsigned char>(text[i + j]) & 0xC0) != 0x80) return SIZE_MAX;
    }
    i += length;
  }
  return chars;
}

// The input as a file: one in-memory file, refilled for every input.
int input_file(std::string_view bytes) {
  static const int fd = memfd_create("csv_fuzz", MFD_CLOEXEC);
  require(fd >= 0, "memfd_create failed");
  // Emptied first, or a short input would keep the tail of a longer one before it. pwrite leaves
  // the file position alone, hence the rewind afterwards.
  require(ftruncate(fd, 0) == 0, "ftruncate failed");
  require(pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "pwrite failed");
  require(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const int fd = input_file(bytes);
  const std::string encoding = probe::detect_encoding(bytes);
  const std::string sample = probe::read_decoded_sample(fd, encoding);
  require(utf8_length(sample) <= probe::DIALECT_SAMPLE_CHARS, "sample too long or not UTF-8");
  require(sample.find('\r') == std::string::npos, "sample keeps a carriage return");
  // When no dialect is found the default one is used, and it must pass the same check.
  const probe::CsvDialect dialect = probe::sniff_dialect(sample).value_or(probe::CsvDialect{});
  require(utf8_length(dialect.delimiter) == 1 && utf8_length(dialect.quotechar) == 1, "dialect not single characters");
  // Reading the sample may have moved the file position, and the records must be read from the
  // first byte.
  require(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
  try {
    probe::read_csv_records(fd, encoding, dialect, [](std::span<const std::string> fields) {
      for (const auto& field : fields) {
        require(utf8_length(field) <= probe::CSV_FIELD_LIMIT, "field too long or not UTF-8");
      }
    });
  } catch (const probe::SourceProfileError& e) {
    // Arbitrary bytes may be refused for these two reasons only; another failure code aborts.
    require(e.failure() == probe::SourceFailure::FIELD_TOO_LONG || e.failure() == probe::SourceFailure::LIMIT_EXCEEDED,
            "unexpected failure");
  }
  return 0;
}
