// The row rules of ingestion: column detection and references, ignored rows, and the checks that
// accept or reject each invoice row.
#include "processing/ingest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "core/platform.h"
#include "core/text.h"
#include "probe/readers/cell_text.h"
#include "probe/readers/dates.h"
#include "processing/column_aliases.h"
#include "processing/ingest_internal.h"

namespace processing {
namespace {

std::string_view trimmed(std::string_view text) { return probe::trim_cell_text(text); }

// A layout figure (hours, a rate or a percentage): "$", ",", "%" and blanks dropped, empty as 0.
std::optional<double> layout_number(std::string_view text) {
  // "$1,250.50" becomes 1250.5, and "12 %" becomes 12, not 0.12. An unmapped column also arrives
  // here as empty text and so counts as 0.
  std::string kept;
  for (char c : text) {
    if (c != '$' && c != ',' && c != '%' && c != ' ') kept += c;
  }
  if (kept.empty()) return 0.0;
  double value = 0.0;
  const auto [end, error] = std::from_chars(kept.data(), kept.data() + kept.size(), value);
  // The end check refuses leftover text such as "8h", and the finite check refuses "inf" and
  // "nan", which from_chars accepts as numbers.
  if (error != std::errc() || end != kept.data() + kept.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Python's " ".join(text.split()).lower().
std::string collapsed_lower(std::string_view text) {
  std::string joined;
  bool pending_space = false;
  if (core::is_ascii(text)) {
    for (const char c : text) {
      if (core::is_python_space(static_cast<unsigned char>(c))) {
        // A blank is only remembered here and written before the next visible character, so
        // leading and trailing runs vanish: " To  Be\tDetermined " gives "to be determined".
        pending_space = !joined.empty();
        continue;
      }
      if (pending_space) joined += ' ';
      pending_space = false;
      joined += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    return joined;
  }
  // Blanks outside ASCII take several bytes, so this path goes by code point and leaves
  // lower-casing to one pass over the joined text.
  core::for_each_code_point(text, [&](std::uint32_t cp) {
    if (core::is_python_space(cp)) {
      pending_space = !joined.empty();
      return;
    }
    if (pending_space) joined += ' ';
    pending_space = false;
    core::append_utf8(joined, cp);
  });
  return core::lower(joined);
}

// Compared in place: the currency codes are tried against every amount.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equal_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

std::string strip_amount_currency_code(std::string_view text) {
  std::string_view rest = trimmed(text);
  // Each code is taken off at most once per end, with blanks trimmed after each removal, so "USD
  // 100 USD" gives "100".
  for (const std::string_view code : AMOUNT_CURRENCY_CODES) {
    if (starts_with_ignoring_case(rest, code)) rest = trimmed(rest.substr(code.size()));
    if (ends_with_ignoring_case(rest, code)) rest = trimmed(rest.substr(0, rest.size() - code.size()));
  }
  return std::string(rest);
}

// Whether Decimal would read the text as negative (its sign survives rounding to -0.00).
bool negative_text(std::string_view text) { return trimmed(text).starts_with('-'); }

std::string column_reference(std::size_t position) {
  // Positions 0 to 25 become A to Z and position 26 becomes "col_26". resolve_index reads these
  // forms back, so the two must change together.
  if (position < 26) return std::string(1, static_cast<char>('A' + position));
  return "col_" + std::to_string(position);
}

// The pattern [^@\s;,]+@[^@\s;,]+\.[^@\s;,]+ in full, for a value already free of ";", "," and a
// second "@".
bool matches_email_pattern(std::string_view value) {
  const std::size_t at = value.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  bool space = false;
  core::for_each_code_point(value, [&](std::uint32_t cp) { space = space || core::is_python_space(cp); });
  if (space) return false;
  const std::string_view domain = value.substr(at + 1);
  if (domain.size() < 3) return false;
  // The first and last characters of the domain are left out of the search, so the dot found has
  // text on both sides: "a.b" passes, while ".com" and "com." do not.
  return domain.substr(1, domain.size() - 2).find('.') != std::string_view::npos;
}

// The message that rejects an e-mail cell, or nothing for a single valid address.
std::optional<std::string_view> email_problem(std::string_view email) {
  if (email.empty()) return "Missing email address";
  // This test must come before the pattern check, which relies on there being no separator and no
  // second "@".
  if (email.find_first_of(";,") != std::string_view::npos || std::count(email.begin(), email.end(), '@') > 1) {
    return "Multiple email recipients are not supported";
  }
  if (!matches_email_pattern(email)) return "Invalid email address";
  return std::nullopt;
}

std::optional<std::size_t> position_of(const ColumnMap& map, std::string_view field,
                                       std::span<const std::string> headers) {
  // The first entry for a field wins. A field absent from the map and one whose header name
  // matches nothing both give nothing, so the row rules treat them alike.
  for (const auto& [name, reference] : map) {
    if (name == field) return resolve_index(reference, headers);
  }
  return std::nullopt;
}

core::Json mapping_json(const ColumnMap& map) {
  core::Json mapping = core::Json::object();
  for (const auto& [field, reference] : map) mapping[field] = reference;
  return mapping;
}

}  // namespace

AmountParse parse_invoice_amount(std::string_view amount_text) {
  // The amount is reduced step by step: separators, currency code, "CR", then parentheses. Credits
  // are turned into a leading minus so that one sign test after parsing covers every notation. The
  // error messages quote the cell's text as received, not the reduced form.
  std::string text;
  for (const char c : amount_text) {
    if (c != '$' && c != ',' && c != ' ') text += c;
  }
  if (text.empty()) return {std::nullopt, "Missing amount"};
  text = strip_amount_currency_code(text);
  // "1,250.00 CR" arrives here as "1250.00CR" and leaves as "-1250.00". The code is stripped again
  // because it may have stood before the suffix, as in "100 USD CR".
  if (ends_with_ignoring_case(text, "CR")) {
    text.resize(text.size() - 2);
    // An amount already marked negative keeps its single minus, since a second one would spoil the
    // number.
    if (!text.starts_with('-')) text.insert(0, "-");
    text = strip_amount_currency_code(text);
  }
  // The length test also protects front() and back(), as a cell holding just "USD" is empty by
  // now. "(USD 45.10)" becomes "-45.10".
  if (text.size() >= 2 && text.front() == '(' && text.back() == ')') {
    text = "-" + strip_amount_currency_code(std::string_view(text).substr(1, text.size() - 2));
  }
  core::Money amount;
  try {
    amount = core::money(text);
  } catch (const core::DecimalInvalidOperation&) {
    return {std::nullopt, "Cannot parse amount: '" + std::string(amount_text) + "'"};
  } catch (const std::invalid_argument&) {  // NaN and infinities
    return {std::nullopt, "Cannot parse amount: '" + std::string(amount_text) + "'"};
  }
  if (amount < core::ZERO) return {std::nullopt, "Credit or negative amount is not invoiceable"};
  // Tested after rounding, so "0.004" is refused as 0.00. "-0.004" also lands here, because its
  // rounded value is not below zero, and the sign shown is taken from the text.
  if (amount == core::ZERO) {
    return {std::nullopt, std::string("Amount must be positive: ") + (negative_text(text) ? "-0.00" : "0.00")};
  }
  return {amount, {}};
}

ColumnMap detect_columns(std::span<const std::string> headers, const core::Logger* logger) {
  std::vector<std::string> lowered;
  lowered.reserve(headers.size());
  for (const auto& header : headers) lowered.push_back(core::lower(trimmed(header)));
  // Marks positions already given to a field, so that no two fields share a column even if their
  // aliases overlap.
  std::vector<bool> taken(headers.size(), false);
  ColumnMap map;
  // Fields are the outer loop, so their order in the alias table decides who gets a contested
  // header, and the leftmost free match wins within a field.
  for (const auto& [field, aliases] : COLUMN_ALIASES) {
    for (std::size_t i = 0; i < lowered.size(); ++i) {
      if (taken[i] || std::find(aliases.begin(), aliases.end(), lowered[i]) == aliases.end()) continue;
      taken[i] = true;
      map.emplace_back(std::string(field), column_reference(i));
      if (logger) {
        logger->debug("  Mapped '" + std::string(field) + "' \u2192 column " + column_reference(i) + " ('" +
                      headers[i] + "')");
      }
      break;
    }
  }
  // A single recognised header is enough to skip the positional fallback; the remaining fields
  // then stay unmapped.
  if (!map.empty()) return map;
  const std::size_t count = std::min(headers.size(), CANONICAL_FIELDS.size());
  for (std::size_t i = 0; i < count; ++i) map.emplace_back(std::string(CANONICAL_FIELDS[i]), column_reference(i));
  return map;
}

std::optional<std::size_t> resolve_index(std::string_view reference, std::span<const std::string> headers) {
  // A lone letter is a column even if a header has that same name: "c" gives 2. The result is not
  // checked against the number of headers; RowCells::at reads a position beyond the row as empty.
  if (reference.size() == 1 && std::isalpha(static_cast<unsigned char>(reference[0]))) {
    return static_cast<std::size_t>(std::toupper(static_cast<unsigned char>(reference[0])) - 'A');
  }
  // At most nine digits are accepted, so the value stays below 1000000000 and stoul cannot
  // overflow. Anything longer or not purely digits is tried as a header name instead.
  if (reference.starts_with("col_") && reference.size() > 4 && reference.size() <= 4 + 9 &&
      std::all_of(reference.begin() + 4, reference.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return static_cast<std::size_t>(std::stoul(std::string(reference.substr(4))));
  }
  const std::string wanted = core::lower(trimmed(reference));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (core::lower(trimmed(headers[i])) == wanted) return i;
  }
  return std::nullopt;
}

namespace ingest_internal {

std::string_view ingest_internal::RowCells::at(std::size_t position) const {
  if (!sparse_) return position < fields_.size() ? std::string_view(fields_[position]) : std::string_view();
  // Positions count from 0 and worksheet columns from 1. The binary search needs the cells in
  // ascending order and stops at the first column not below the wanted one: for position 3 with
  // cells in columns 1 and 5 it finds 5, which is not 4, so the text is empty.
  const auto column = static_cast<std::uint32_t>(position + 1);
  const auto cell = std::lower_bound(cells_.begin(), cells_.end(), column,
                                     [](const probe::XlsxCell& c, std::uint32_t col) { return c.column < col; });
  return cell != cells_.end() && cell->column == column ? std::string_view(cell->text) : std::string_view();
}

bool ingest_internal::RowCells::blank() const {
  // A row without any fields or cells counts as blank, since all_of holds for an empty range.
  if (!sparse_)
    return std::all_of(fields_.begin(), fields_.end(), [](const auto& f) { return core::is_python_blank(f); });
  return std::all_of(cells_.begin(), cells_.end(), [](const auto& c) { return core::is_python_blank(c.text); });
}

bool has_invoice_required_headers(const RowCells& row) {
  // The flags gather over the whole row, so the three headers may stand in any order and among
  // other columns. The header search in the readers relies on this test to tell a header row from
  // title lines.
  bool email = false, amount = false, customer_name = false;
  const auto note = [&](std::string_view text) {
    const std::string_view field = field_for_alias(core::lower(trimmed(text)));
    email = email || field == "email";
    amount = amount || field == "amount";
    customer_name = customer_name || field == "customer_name";
  };
  row.for_each_text(note);
  return email && amount && customer_name;
}

InvoiceRowCollector::InvoiceRowCollector(std::span<const std::string> headers, std::int64_t header_number,
                                         const IngestOptions& options)
    : logger_(options.logger), layout_(options.layout), next_number_(header_number + 1), today_(core::local_today()) {
  // A caller's map replaces detection entirely; the two are not merged. References are resolved to
  // positions once here, so the rows are read without looking at header names again. Today's date
  // is likewise taken once, giving all rows of the batch the same default due date.
  const ColumnMap map = options.column_map ? *options.column_map : detect_columns(headers, logger_);
  customer_name_ = position_of(map, "customer_name", headers);
  email_ = position_of(map, "email", headers);
  amount_ = position_of(map, "amount", headers);
  due_date_ = position_of(map, "due_date", headers);
  invoice_number_ = position_of(map, "invoice_number", headers);
  description_ = position_of(map, "description", headers);
  po_number_ = position_of(map, "po_number", headers);
  status_ = position_of(map, "status", headers);
  transaction_type_ = position_of(map, "transaction_type", headers);
  hours_ = position_of(map, "hours", headers);
  hourly_rate_ = position_of(map, "hourly_rate", headers);
  retainage_percent_ = position_of(map, "retainage_percent", headers);
  tax_rate_ = position_of(map, "tax_rate", headers);
  if (logger_) logger_->debug("Column mapping", {{"mapping", mapping_json(map)}});
}

std::string_view InvoiceRowCollector::field(const RowCells& row, std::optional<std::size_t> position) const {
  // An unmapped column and an empty cell look the same in the result. Rules that must tell them
  // apart also test the position, as those for invoice number and due date do. The view points
  // into the row's own text and must not outlive it.
  return position ? trimmed(row.at(*position)) : std::string_view();
}

void InvoiceRowCollector::ignore(std::int64_t number, std::string_view reason) {
  // One note is added per ignored row, and finish() takes the ignored count from the number of
  // notes.
  batch_.ignored_row_notes.push_back("Row " + std::to_string(number) + ": " + std::string(reason));
  if (logger_) logger_->debug("Row ignored", {{"row", number}, {"reason", std::string(reason)}});
}

void InvoiceRowCollector::reject(std::int64_t number, std::string_view message) {
  batch_.validation_errors.push_back("Row " + std::to_string(number) + ": " + std::string(message));
  if (logger_) logger_->debug("Row skipped", {{"row", number}, {"reason", std::string(message)}});
}

std::optional<std::string_view> InvoiceRowCollector::ignored_reason(const RowCells& row) const {
  // Tested before the summary labels, so a row of blanks gets its own reason.
  if (row.blank()) return "Blank row ignored";
  std::string_view label = field(row, customer_name_);
  while (label.starts_with(':')) label.remove_prefix(1);
  while (label.ends_with(':')) label.remove_suffix(1);
  // The empty e-mail is what marks a footer: "Total:" without an address is ignored, while a
  // customer named "Total" with an address goes on to the invoice checks.
  if (field(row, email_).empty() && is_one_of(SUMMARY_ROW_LABELS, core::casefold(label))) {
    return "Summary/footer row ignored";
  }
  return std::nullopt;
}

std::optional<std::string> InvoiceRowCollector::build_row(const RowCells& row, std::int64_t number,
                                                          core::InvoiceRow& invoice) const {
  // The checks run in a fixed order and the first failure gives the row's only message. Type and
  // status come first, so a paid invoice or a refund is reported as such even if its other cells
  // are incomplete.
  const std::string_view type = field(row, transaction_type_);
  if (is_one_of(NON_INVOICE_TRANSACTION_TYPES, core::lower(type))) {
    return "Transaction type is not invoiceable: " + std::string(type);
  }
  const std::string_view status = field(row, status_);
  if (is_one_of(CLOSED_INVOICE_STATUSES, core::lower(status)))
    return "Invoice status is closed: " + std::string(status);
  const std::string_view customer = field(row, customer_name_);
  if (customer.empty()) return "Missing customer name";
  if (is_one_of(CUSTOMER_NAME_PLACEHOLDERS, collapsed_lower(customer))) return "Customer name is placeholder";
  const std::string_view email = field(row, email_);
  if (const auto problem = email_problem(email)) return std::string(*problem);
  const std::string_view invoice_number = field(row, invoice_number_);
  // A number is demanded only when the table has such a column. Without one, rows pass with an
  // empty number and add() skips the duplicate test for them.
  if (invoice_number.empty() && invoice_number_) return "Missing invoice number";
  if (!invoice_number.empty() && is_one_of(INVOICE_NUMBER_PLACEHOLDERS, collapsed_lower(invoice_number))) {
    return "Invoice number is placeholder";
  }
  AmountParse amount = parse_invoice_amount(field(row, amount_));
  if (!amount.amount) return std::move(amount.error);
  // Today stands as the due date when no due date column was resolved; with such a column, an
  // empty cell rejects the row.
  core::Date due = today_;
  const std::string_view due_text = field(row, due_date_);
  if (due_text.empty() && due_date_) return "Missing due date";
  if (!due_text.empty()) {
    core::DateTime midnight;
    midnight.year = today_.year;
    midnight.month = today_.month;
    midnight.day = today_.day;
    const auto parsed = probe::parse_lenient_date(due_text, midnight);
    if (!parsed) return "Cannot parse due date: '" + std::string(due_text) + "'";
    due = core::date_of(*parsed);
  }
  // Pairs each figure's name and column with the row member it fills, so that all four share one
  // parsing step and one error wording.
  struct LayoutField {
    const char* name;
    std::optional<std::size_t> position;
    double core::InvoiceRow::*member;
  };
  const LayoutField numbers[] = {{"hours", hours_, &core::InvoiceRow::hours},
                                 {"hourly_rate", hourly_rate_, &core::InvoiceRow::hourly_rate},
                                 {"retainage_percent", retainage_percent_, &core::InvoiceRow::retainage_percent},
                                 {"tax_rate", tax_rate_, &core::InvoiceRow::tax_rate}};
  // Inside this loop `number` is the table entry and hides the row number parameter, which
  // line_number takes after the loop.
  for (const auto& number : numbers) {
    const std::string_view text = field(row, number.position);
    const auto value = layout_number(text);
    if (!value) return "Cannot parse " + std::string(number.name) + ": '" + std::string(text) + "'";
    // Written before the later figures are checked, so a refused row can be left partly filled;
    // the caller has to discard it.
    invoice.*number.member = *value;
  }
  invoice.customer_name = customer;
  invoice.email = email;
  invoice.amount = *amount.amount;
  invoice.due_date = due;
  invoice.invoice_number = invoice_number;
  invoice.description = field(row, description_);
  invoice.po_number = field(row, po_number_);
  invoice.line_number = number;
  invoice.invoice_template = layout_;
  return std::nullopt;
}

void TextSet::reserve(std::size_t count) {
  texts_.reserve(count);
  // Doubling from 16 keeps the size a power of two, which the index mask needs, with at least two
  // slots per text: a count of 100 gives 256. A table that is already as large is left alone.
  std::size_t slot_count = 16;
  while (slot_count < count * 2) slot_count *= 2;
  if (slot_count > slots_.size()) rehash(slot_count);
}

bool TextSet::insert(std::string text) {
  // Grows before the table would pass half full: with 16 slots the ninth text triggers 32. This
  // also creates the first slots of an empty set and guarantees a free slot, without which the
  // probe loop below might not end.
  if ((texts_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
  // Slots store the place plus one in 32 bits, so the list must stay short enough for that number
  // to fit.
  if (texts_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) throw std::length_error("too many texts");
  const std::size_t hash = std::hash<std::string>{}(text);
  // The tag takes the upper half of the hash while the slot index comes from the low bits, so
  // texts that collide on a slot usually still differ in tag. The shift needs a 64-bit size_t.
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    // Texts are never removed, so a free slot ends the probe chain and proves the text is new.
    if (slot.position == 0) {
      slot = {tag, static_cast<std::uint32_t>(texts_.size() + 1)};
      texts_.push_back(std::move(text));
      return true;
    }
    // The tag spares most string comparisons, but equal tags do not prove equal texts, so the text
    // itself decides.
    if (slot.tag == tag && texts_[slot.position - 1] == text) return false;
  }
}

void TextSet::rehash(std::size_t slot_count) {
  // Clears the slots and rebuilds them from the list of texts, whose places do not change. The
  // size must be a power of two and larger than the number of texts.
  slots_.assign(slot_count, Slot{});
  const std::size_t mask = slot_count - 1;
  for (std::size_t k = 0; k < texts_.size(); ++k) {
    const std::size_t hash = std::hash<std::string>{}(texts_[k]);
    // The texts are known to be distinct, so only a free slot is sought and nothing is compared.
    std::size_t i = hash & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = {static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(k + 1)};
  }
}

void InvoiceRowCollector::expect_rows(std::size_t count) {
  // Capped, so that a file of tiny records cannot claim a large block up front; past the cap the
  // rows grow as they come.
  constexpr std::size_t MAX_RESERVED_ROWS = (std::size_t{64} << 20) / sizeof(core::InvoiceRow);
  // The limit is 64 MiB worth of rows; at 512 bytes per row, for example, that would be 131072
  // rows.
  count = std::min(count, MAX_RESERVED_ROWS);
  batch_.rows.reserve(count);
  // Comes after reserve, so that the address and capacity are those of the block the rows will
  // fill.
  core::platform::prefer_huge_pages(batch_.rows.data(), batch_.rows.capacity() * sizeof(core::InvoiceRow));
  seen_numbers_.reserve(count);
}

void InvoiceRowCollector::add(const RowCells& row) {
  // Taken before any check, so ignored and rejected rows use up a number too and messages match
  // the row's place in the table: with the header in row 3, the second data row is always row 5.
  const std::int64_t number = next_number_++;
  ++raw_rows_;
  if (const auto reason = ignored_reason(row)) return ignore(number, *reason);
  // Built in place: an invoice row is large, and most rows are accepted.
  core::InvoiceRow& invoice = batch_.rows.emplace_back();
  std::optional<std::string> refusal = build_row(row, number, invoice);
  // Numbers are recorded only for rows that passed every other check, so a rejected row does not
  // block a later valid one with the same number. Case folding makes "inv-7" a duplicate of
  // "INV-7".
  if (!refusal && !invoice.invoice_number.empty() && !seen_numbers_.insert(core::casefold(invoice.invoice_number))) {
    refusal = "Duplicate invoice number in source";
  }
  if (refusal) {
    // Removes the row built in place, after which `invoice` must not be used; the message is a
    // separate string and stays valid.
    batch_.rows.pop_back();
    reject(number, *refusal);
  }
}

core::InvoiceBatch InvoiceRowCollector::finish(const std::filesystem::path& source_file) {
  if (logger_) {
    if (!batch_.validation_errors.empty()) {
      logger_->debug("Validation errors", {{"count", static_cast<std::int64_t>(batch_.validation_errors.size())}});
    } else {
      logger_->debug("All rows validated", {{"count", static_cast<std::int64_t>(batch_.rows.size())}});
    }
  }
  // The batch is moved out at the end, so finish() is the last call on a collector. The raw count
  // covers each row given to add(), whichever of the three lists it ended in.
  batch_.source_file = source_file;
  batch_.raw_row_count = raw_rows_;
  batch_.ignored_row_count = static_cast<std::int64_t>(batch_.ignored_row_notes.size());
  return core::make_invoice_batch(std::move(batch_));
}

}  // namespace ingest_internal
}  // namespace processing
