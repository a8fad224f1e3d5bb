// oskel-scan: the self-serve scan, the program's entry.
#include "cli/commands.h"
#include "core/platform.h"

int main(int argc, char** argv) {
  core::platform::fail_writes_past_file_size_limit();
  return cli::run_reporting_failures("oskel-scan", cli::scan_main, argc, argv);
}
