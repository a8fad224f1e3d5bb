#include "probe/shareable_header.h"

#include <string>

#include <gtest/gtest.h>

namespace {

struct Case {
  std::string header;
  bool shareable;
};

// Headers of real sheets pass as written; the first row of a sheet saved without one (names,
// addresses, amounts, dates, numbers) is withheld.
TEST(ShareableHeader, KeepsPlainHeadersAndWithholdsValues) {
  const Case cases[] = {
      // column-alias names, whatever their case and surrounding blanks
      {"Invoice #", true},
      {"  Amount Due ", true},
      {"$", true},
      {"E-MAIL", true},
      {"Bill To", true},
      // made of header words, in any spelling of the words' joins
      {"Date", true},
      {"Qty", true},
      {"Unit Price", true},
      {"Sales Tax %", true},
      {"posted_date", true},
      {"InvoiceDate", true},
      {"Transaction ID", true},
      {"Check No.", true},
      {"Card Holder", true},
      {"First Name", true},
      {"Street Address", true},
      {"Zip/Postal Code", true},
      {"Total Amount Due", true},
      {"Paid", true},
      // names of people and firms, and whatever holds a word outside the vocabulary
      {"Jane Doe", false},
      {"Maria Gonzalez", false},
      {"Rose Garden Supply", false},
      {"JaneDoe", false},
      {"Straße", false},
      {"Café", false},
      // values by their shape
      {"jane.doe@example.com", false},
      {"name@", false},
      {"INV-20417", false},
      {"$1,250.00", false},
      {"1250.0", false},
      {"NaN", false},
      {"03/15/2024", false},
      {"2024-03-15 00:00:00", false},
      {"March", false},
      {"(555) 201-3344", false},
      {"4111 1111 1111 1111", false},
      {"1428 Elm Street", false},
      {"Address 2", false},
      {"=SUM(B2:B9)", false},
      // too long to be a header, though every word is one
      {"Customer Billing Email Address Due Date Total", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [header, shareable] : cases) {
    SCOPED_TRACE(header);
    EXPECT_EQ(probe::is_shareable_header(header), shareable);
    EXPECT_EQ(probe::shareable_header(header, 7), shareable ? header : "<column:7>");
  }
}

TEST(ShareableHeader, TheLengthLimitIsInclusive) {
  const auto header_of_length = [](std::size_t length) { return "Date" + std::string(length - 8, '_') + "Paid"; };
  EXPECT_TRUE(probe::is_shareable_header(header_of_length(probe::MAX_SHAREABLE_HEADER_LENGTH)));
  EXPECT_FALSE(probe::is_shareable_header(header_of_length(probe::MAX_SHAREABLE_HEADER_LENGTH + 1)));
  // The blanks around a header do not count.
  EXPECT_TRUE(probe::is_shareable_header("  " + header_of_length(probe::MAX_SHAREABLE_HEADER_LENGTH) + "\t"));
}

}  // namespace
