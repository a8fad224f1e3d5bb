// Times the XLSX reader against the floor of merely inflating the worksheet part with libzip: the
// scan of that worksheet alone (shared strings and styles read beforehand), and the whole
// read_xlsx_worksheets. Reports the peak memory the reading added.
// Usage: xlsx_throughput WORKBOOK.xlsx [PART, default xl/worksheets/sheet1.xml] [RUNS, default 3]
#include <sys/resource.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "probe/readers/xlsx.h"
#include "probe/readers/xlsx_internal.h"
#include "probe/tabular.h"

namespace {

using Clock = std::chrono::steady_clock;

// This is a high-water mark that never falls during the process, so a later reading shows growth
// only where it passes the earlier peak. Linux gives it in KiB.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Inflates one part in 256 KiB chunks and returns its size.
std::uint64_t inflate_part(const char* workbook, const char* part) {
  int error = 0;
  zip_t* archive = zip_open(workbook, ZIP_RDONLY, &error);
  if (!archive) {
    std::fprintf(stderr, "cannot open %s\n", workbook);
    std::exit(1);
  }
  zip_file_t* file = zip_fopen(archive, part, 0);
  if (!file) {
    std::fprintf(stderr, "no part %s\n", part);
    std::exit(1);
  }
  // Each chunk overwrites the last, so the memory used for output stays at 256 KiB however large
  // the part is.
  std::vector<char> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (zip_int64_t got; (got = zip_fread(file, buffer.data(), buffer.size())) > 0;)
    total += static_cast<std::uint64_t>(got);
  zip_fclose(file);
  zip_discard(archive);
  return total;
}

// Keeps the least time, as other load on the machine can only add to a run: 0.52, 0.48 and 0.50 s
// give 0.48. The callable runs several times, so it must reset or overwrite what it leaves outside
// itself. With runs below 1 the starting value would come back.
template <typename Run>
double best_seconds(int runs, Run&& run) {
  double best = 1e100;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

// Inflates first, then scans, then reads the whole workbook; the memory readings depend on this
// order, because the peak only rises.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s WORKBOOK.xlsx [PART] [RUNS]\n", argv[0]);
    return 2;
  }
  const char* workbook = argv[1];
  const char* part = argc > 2 ? argv[2] : "xl/worksheets/sheet1.xml";
  // Zero, a negative number or text that is no number becomes one run.
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const long baseline = peak_rss_kib();

  std::uint64_t inflated = 0;
  const double inflate = best_seconds(runs, [&] { inflated = inflate_part(workbook, part); });
  const long after_inflate = peak_rss_kib();

  namespace xi = probe::xlsx_internal;
  // The scan and the whole read share this limit, so that their times compare like with like.
  const std::size_t row_limit = probe::MAX_PROFILE_ROWS + probe::MAX_HEADER_SCAN_ROWS;
  double scan = 0.0;
  {
    // This block frees the package, strings and number kinds before the whole read begins. The
    // context points to the strings and kinds, so they must outlive every scan.
    const xi::XlsxPackage package(workbook);
    const xi::WorkbookInfo info = xi::read_workbook_info(package);
    const xi::SharedStrings strings =
        info.shared_strings_part ? xi::read_shared_strings(package, *info.shared_strings_part) : xi::SharedStrings();
    const std::vector<xi::NumberKind> kinds = xi::read_number_kinds(package);
    const xi::SheetContext context{&strings, &kinds, info.date1904, row_limit};
    scan = best_seconds(runs, [&] {
      // A new sheet and extras for each run keep earlier rows out; freeing them is part of the
      // time.
      probe::XlsxWorksheet sheet;
      xi::SheetExtras extras;
      xi::scan_worksheet(package, part, context, sheet, extras);
    });
  }

  std::vector<std::string> summary;
  const double profile = best_seconds(runs, [&] {
    // Without this, each run would list the sheets again.
    summary.clear();
    probe::read_xlsx_worksheets(workbook, row_limit, [&](probe::XlsxWorksheet&& sheet) {
      summary.push_back(sheet.name + ": " + std::to_string(sheet.last_row) + " rows x " +
                        std::to_string(sheet.last_column) + " columns, " + std::to_string(sheet.rows.size()) + " kept");
    });
  });
  const long after_profile = peak_rss_kib();

  for (const auto& line : summary) std::printf("%s\n", line.c_str());
  std::printf("part %s: %.1f MB inflated\n", part, static_cast<double>(inflated) / 1e6);
  std::printf("inflate only:          %.3f s (%.0f MB/s)\n", inflate, static_cast<double>(inflated) / 1e6 / inflate);
  // Ratios are to the inflating time: a scan of 0.50 s against 0.20 s prints 2.50x.
  std::printf("scan of that part:     %.3f s (%.2fx inflate)\n", scan, scan / inflate);
  std::printf("read_xlsx_worksheets:  %.3f s (%.2fx inflate)\n", profile, profile / inflate);
  // Both increases count from the baseline, not from each other: peaks of 10240, 12288 and 30720
  // KiB print as 10.0, +2.0 and +20.0 MiB.
  std::printf("peak RSS: baseline %.1f MiB, +%.1f MiB after inflating, +%.1f MiB after reading\n", baseline / 1024.0,
              (after_inflate - baseline) / 1024.0, (after_profile - baseline) / 1024.0);
  return 0;
}
