// `oskel process file` and `oskel process watch`: a customer's invoice spreadsheet read, drawn as
// invoice PDFs, sent and filed away, as its customer configuration says.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace cli {

struct ProcessFileCommand {
  std::filesystem::path source;
  std::filesystem::path config;
  bool dry_run = false;                          // PDFs only: nothing sent, the source left in place
  std::optional<std::filesystem::path> out_dir;  // none: the output folder of the path settings
  bool json = false;
  std::string layout;  // empty: the configuration's, else standard
};

// Exit status: 0 when every row became an invoice and every send was accepted; 3 when rows were
// rejected or sends failed; 1 when the file holds no invoiceable row or is no invoice sheet; 2 for a
// configuration or mail-server set-up failure.
int process_file(const ProcessFileCommand& command);

struct ProcessWatchCommand {
  std::filesystem::path config;
  bool once = false;  // process what is there now, then stop
};

// Polls the configuration's watch folder for its file pattern and processes each new file once,
// whole, as process_file does, sending its invoices. A file handled before (listed in the data
// folder's ledger) is never taken again; one that fails goes to the error folder with its side file.
// With `once`: 0 when every file went through, 3 when any failed, 2 for a set-up failure.
int process_watch(const ProcessWatchCommand& command);

}  // namespace cli
