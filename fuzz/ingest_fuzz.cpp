// Runs invoice ingestion over arbitrary bytes saved as a CSV file: it either fails with one of its
// stated errors or returns a batch in which every data row is accepted, ignored or rejected once.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/errors.h"
#include "probe/readers/source_error.h"
#include "processing/ingest.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "ingest_fuzz: %s\n", what);
  std::abort();
}

// The process id keeps fuzzers running side by side from overwriting each other's file. The path
// is built once and reused for every input.
const std::filesystem::path& input_path() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("ingest_fuzz_" + std::to_string(::getpid()) + ".csv");
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    // The inner block closes the stream, and so flushes it, before ingestion opens the file; trunc
    // drops the previous input.
    std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(static_cast<bool>(out), "cannot write the input file");
  }
  core::InvoiceBatch batch;
  try {
    batch = processing::ingest_file(input_path());
  } catch (const core::DataValidationError&) {
    return 0;  // an empty file
  } catch (const core::TextDecodeError&) {
    return 0;
  } catch (const probe::SourceProfileError& e) {
    // An oversized field or an exceeded limit is an accepted outcome; any other reader failure
    // aborts.
    require(e.failure() == probe::SourceFailure::FIELD_TOO_LONG || e.failure() == probe::SourceFailure::LIMIT_EXCEEDED,
            "unexpected reader failure");
    return 0;
  }
  const auto rejected = static_cast<std::int64_t>(batch.validation_errors.size());
  // With 5 data rows, 3 accepted, 1 ignored and 1 rejected add up; a row dropped or counted twice
  // breaks the sum.
  require(batch.invoice_count + batch.ignored_row_count + rejected == batch.raw_row_count, "a row went missing");
  require(batch.invoice_count == static_cast<std::int64_t>(batch.rows.size()), "count and rows differ");
  // Starting at 0 forces the first accepted row's number to be at least 1, and the strict
  // comparison refuses repeated numbers as well as falling ones.
  std::int64_t previous = 0;
  for (const auto& row : batch.rows) {
    require(row.amount > core::ZERO, "an accepted amount that is not positive");
    require(row.line_number > previous, "rows out of order");
    require(!row.customer_name.empty() && !row.email.empty(), "an accepted row without customer or address");
    previous = row.line_number;
  }
  return 0;
}
