// A build without the invoicing side: `oskel` mounts the probe group alone.
#include "cli/invoicing_commands.h"

namespace cli {

struct InvoicingCommands::Groups {};

InvoicingCommands::InvoicingCommands(CLI::App&) {}
InvoicingCommands::~InvoicingCommands() = default;

std::optional<int> InvoicingCommands::run_chosen(const CLI::App&) { return std::nullopt; }

void prepare_invoicing() {}

}  // namespace cli
