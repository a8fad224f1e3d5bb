// Times invoice ingestion of one file: bench/ingest_vs_python.sh compares it with the Python script.
#include <chrono>
#include <cstdio>

#include "processing/ingest.h"

// Takes a single timing around ingest_file, with no warm-up and no repeat, and prints it with the
// counts the returned batch carries. The rejected figure is the number of validation errors in the
// batch, not a separate row count.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ingest_throughput FILE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const core::InvoiceBatch batch = processing::ingest_file(argv[1]);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f s: %lld accepted, %lld ignored, %zu rejected of %lld rows\n", took.count(),
              static_cast<long long>(batch.invoice_count), static_cast<long long>(batch.ignored_row_count),
              batch.validation_errors.size(), static_cast<long long>(batch.raw_row_count));
  return 0;
}
