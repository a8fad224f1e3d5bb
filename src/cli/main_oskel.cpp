// oskel: the wider command line with the probe command group.
#include "cli/commands.h"
#include "core/platform.h"

int main(int argc, char** argv) {
  core::platform::fail_writes_past_file_size_limit();
  return cli::run_reporting_failures("oskel", cli::oskel_main, argc, argv);
}
