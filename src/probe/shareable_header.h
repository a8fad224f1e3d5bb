// Which column headers may appear in what leaves the computer or reaches the customer's eyes. A sheet
// saved without a header row has its first data row taken as the header row, so a "header" can be a
// customer's name, an e-mail address or an amount; only text that is plainly a header is shown.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace probe {

// A trimmed header longer than this (in bytes) reads as a value, whatever its words.
inline constexpr std::size_t MAX_SHAREABLE_HEADER_LENGTH = 40;

// Whether `header` may be shared as written: its trimmed, lower-cased text is one of the column-alias
// names, or it is plainly a header word: at most MAX_SHAREABLE_HEADER_LENGTH bytes, no at sign, no
// digit, no letter outside ASCII, passes none of the value tests (number, date, phone, invoice
// number, e-mail), and made only of common spreadsheet header words ("Unit Price", "posted_date",
// "InvoiceDate"). A person's or company's name ("Jane Doe", "Rose Garden Supply") does not pass.
bool is_shareable_header(std::string_view header);

// "<column:N>": what the shareable documents show in place of a withheld header, N being the
// column's 0-based position in its sheet (or, in a schema comparison, the withheld column's place
// among that comparison's withheld columns).
std::string withheld_column_label(std::size_t position);

// `header` unchanged when it is shareable, else withheld_column_label(position).
std::string shareable_header(std::string_view header, std::size_t position);

}  // namespace probe
