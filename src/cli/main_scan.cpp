// oskel-scan: the self-serve scan, the program's entry.
#include "cli/commands.h"

int main(int argc, char** argv) { return cli::run_reporting_failures("oskel-scan", cli::scan_main, argc, argv); }
