// How far the running scan has come, for a live indication on the terminal. Plain relaxed counters: the scan
// only adds to them and a reader may see them a moment late, which is all a progress line needs.
#pragma once
#include <atomic>
#include <cstdint>

namespace probe {

struct ScanProgress {
  std::atomic<std::uint64_t> folders_walked{0};    // folders listed by the discovery walk
  std::atomic<std::uint64_t> sources_profiled{0};  // spreadsheets profiled, failures included

  void reset() {
    folders_walked.store(0, std::memory_order_relaxed);
    sources_profiled.store(0, std::memory_order_relaxed);
  }
};

// The one set of counters of this process.
ScanProgress& scan_progress();

}  // namespace probe
