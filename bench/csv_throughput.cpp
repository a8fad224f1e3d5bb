// Times the CSV reader over one file: encoding detection, the dialect sample and sniffing once,
// then the record reader several times (the file stays in the page cache), reporting the best.
//   csv_throughput FILE [RUNS]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "probe/readers/csv.h"

namespace {

// Each stage opens the path anew, so it starts at offset 0 whatever an earlier one consumed. The
// first bytes settle the encoding, the encoding decodes the sample that settles the dialect, and
// both are then fixed for the timed runs. A file that cannot be opened ends the program with
// status 1.
int open_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    std::exit(1);
  }
  return fd;
}

std::string first_bytes(const char* path) {
  const int fd = open_file(path);
  // Sized for the largest probe, then cut to what one read gave: a shorter file leaves no trailing
  // NULs, and a failed read leaves an empty string.
  std::string bytes(probe::ENCODING_PROBE_BYTES, '\0');
  const ssize_t got = ::read(fd, bytes.data(), bytes.size());
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string encoding = probe::detect_encoding(first_bytes(path));
  int fd = open_file(path);
  // A sample that yields no dialect falls back to a default-constructed CsvDialect.
  const probe::CsvDialect dialect =
      probe::sniff_dialect(probe::read_decoded_sample(fd, encoding)).value_or(probe::CsvDialect{});
  ::close(fd);
  std::printf("encoding %s, %s\n", encoding.c_str(), probe::dialect_name(dialect).c_str());

  double best_seconds = 1e300;
  std::size_t bytes = 0;
  for (int run = 0; run < runs; ++run) {
    fd = open_file(path);
    // Seeking to the end gives the file size; without the seek back, the reader would start at end
    // of file.
    bytes = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
    ::lseek(fd, 0, SEEK_SET);
    std::size_t records = 0;
    std::size_t fields = 0;
    std::size_t field_bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    probe::read_csv_records(fd, encoding, dialect, [&](std::span<const std::string> record) {
      ++records;
      fields += record.size();
      for (const auto& field : record) field_bytes += field.size();
    });
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    ::close(fd);
    best_seconds = std::min(best_seconds, elapsed.count());
    // The rate uses the file's size, not the field bytes: 200,000,000 bytes in 0.5 s print as 400
    // MB/s.
    std::printf("run %d: %zu records, %zu fields, %zu field bytes in %.3f s (%.0f MB/s)\n", run + 1, records, fields,
                field_bytes, elapsed.count(), bytes / 1e6 / elapsed.count());
  }
  std::printf("best: %.0f MB/s over %.1f MB\n", bytes / 1e6 / best_seconds, bytes / 1e6);
  return 0;
}
