/*
 * Builds the shared scan counters at zero on first call, thread-safely.
 */
#include "probe/progress.h"

namespace probe {

ScanProgress& scan_progress() {
  static ScanProgress progress;
  return progress;
}

}  // namespace probe
