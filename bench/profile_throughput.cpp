// Times the whole profile of one data source (what the scan does per file): reading, sniffing or
// unzipping, header detection, every value test. Reports the best of RUNS, the throughput over
// the file's size, and the process's peak resident memory.
//   profile_throughput FILE [RUNS]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "probe/tabular.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [RUNS]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path file = argv[1];
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  double best = 1e300;
  std::size_t sheets = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const auto profile = probe::profile_tabular_source(file);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
    sheets = profile.sheets.size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double megabytes = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  std::printf("%s: %.1f MB, %zu sheet(s), best of %d: %.3f s, %.0f MB/s, peak RSS %.1f MiB\n", file.filename().c_str(),
              megabytes, sheets, runs, best, megabytes / best, static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
