// Times generate_invoices over N standard invoices (default 1,000) into a fresh folder; compare
// with bench/reference_invoices.py (ReportLab) on the same machine.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/platform.h"
#include "processing/generate.h"

// Builds the whole batch in memory first, so that the clock covers generate_invoices alone. The
// exit status is 0 only if as many invoices come back as rows went in, which lets a calling script
// notice a short run.
int main(int argc, char** argv) {
  core::platform::keep_freed_heap();  // as the program does
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::filesystem::path out =
      argc > 2 ? argv[2] : std::filesystem::temp_directory_path() / "oskel_bench_invoices";
  // Deletes the folder with all it holds, also when the second argument named it.
  std::filesystem::remove_all(out);
  core::InvoiceBatch batch;
  for (int i = 0; i < count; ++i) {
    core::InvoiceRow row;
    row.customer_name = "Customer " + std::to_string(i);
    row.email = "billing@example.com";
    // Made from decimal text, not a double: row 0 gets 100.25, row 999 gets 1099.25.
    row.amount = core::money(std::to_string(100 + i) + ".25");
    row.description = "Monthly services";
    row.line_number = i + 2;
    batch.rows.push_back(std::move(row));
  }
  processing::GenerateOptions options;
  options.output_dir = out;
  const auto start = std::chrono::steady_clock::now();
  const auto invoices = processing::generate_invoices(batch, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%zu invoices in %.2f s (%.1f ms each)\n", invoices.size(), seconds, 1000 * seconds / count);
  return invoices.size() == static_cast<std::size_t>(count) ? 0 : 1;
}
