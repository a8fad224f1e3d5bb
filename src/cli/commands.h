// The two command lines: `oskel-scan` (the scan command alone) and `oskel` (the wider tool that
// mounts the `probe` command group). Each returns the process exit status.
#pragma once
namespace cli {

int scan_main(int argc, char** argv);
int oskel_main(int argc, char** argv);

// Runs `command`, reporting an escaping failure on standard error as "<program>: <Type>: <message>"
// with exit status 1.
int run_reporting_failures(const char* program, int (*command)(int, char**), int argc, char** argv);

}  // namespace cli
