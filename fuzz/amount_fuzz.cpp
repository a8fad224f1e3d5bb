// Runs the invoice amount parser over arbitrary text: it never fails, and an amount it accepts is
// positive, whole cents, and the value the money rule gives for its own text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/money.h"
#include "processing/ingest.h"

namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "amount_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const processing::AmountParse parsed = processing::parse_invoice_amount(text);
  if (!parsed.amount) {
    require(!parsed.error.empty(), "neither an amount nor a message");
    return 0;
  }
  require(parsed.error.empty(), "an amount and a message");
  require(*parsed.amount > core::ZERO, "an accepted amount that is not positive");
  require(core::money(parsed.amount->text()) == *parsed.amount, "an amount that does not read back");
  return 0;
}
