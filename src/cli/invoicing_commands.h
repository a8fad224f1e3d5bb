// The invoicing command groups that `oskel` mounts beside `probe`: smtp, support, pilot, config and
// process. A build without the invoicing side (the Windows scan) mounts none of them.
#pragma once
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

namespace cli {

class InvoicingCommands {
 public:
  explicit InvoicingCommands(CLI::App& app);
  ~InvoicingCommands();
  InvoicingCommands(const InvoicingCommands&) = delete;
  InvoicingCommands& operator=(const InvoicingCommands&) = delete;

  // After parsing: the exit status of the group command that was chosen; nothing when none was.
  std::optional<int> run_chosen(const CLI::App& app);

 private:
  struct Groups;
  std::unique_ptr<Groups> groups_;
};

// Installs what the invoicing commands need of the system (the keychain). Call once in main.
void prepare_invoicing();

}  // namespace cli
