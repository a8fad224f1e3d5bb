// oskel: the wider command line with the probe command group.
#include "cli/commands.h"

int main(int argc, char** argv) { return cli::run_reporting_failures("oskel", cli::oskel_main, argc, argv); }
