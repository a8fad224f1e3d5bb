// oskel-scan: the self-serve scan, the program's entry.
#include "cli/commands.h"
#include "cli/free.h"
#include "core/platform.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves Ctrl-C and kill to the one watcher.
  core::platform::end_process_on_interrupt(cli::clean_up_interrupted_run);
  core::platform::fail_writes_past_file_size_limit();
  core::platform::keep_freed_heap();
  core::platform::pin_local_time_zone();
  return cli::run_reporting_failures("oskel-scan", cli::scan_main, argc, argv);
}
