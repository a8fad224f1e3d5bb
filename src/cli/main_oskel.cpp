// oskel: the wider command line with the probe command group.
#include "cli/commands.h"
#include "cli/free.h"
#include "cli/invoicing_commands.h"
#include "core/platform.h"

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread leaves Ctrl-C and kill to the one watcher.
  core::platform::end_process_on_interrupt(cli::clean_up_interrupted_run);
  core::platform::fail_writes_past_file_size_limit();
  core::platform::keep_freed_heap();
  core::platform::pin_local_time_zone();
  cli::prepare_invoicing();
  return cli::run_reporting_failures("oskel", cli::oskel_main, argc, argv);
}
