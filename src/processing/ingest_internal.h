// Shared between the readers of ingestion (ingest.cpp) and its row rules (ingest_rows.cpp).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/invoicing.h"
#include "probe/readers/xlsx.h"
#include "processing/ingest.h"

namespace processing::ingest_internal {

// One row's cells: every field of a CSV record, or a worksheet row's non-empty cells in ascending
// column order (1-based columns). Missing positions read as empty text.
class RowCells {
 public:
  explicit RowCells(std::span<const std::string> fields) : fields_(fields) {}
  explicit RowCells(std::span<const probe::XlsxCell> cells) : cells_(cells), sparse_(true) {}
  std::string_view at(std::size_t position) const;
  // Whether every cell is empty once trimmed.
  bool blank() const;
  // Calls `visit` with the text of every cell present (CSV: every field).
  template <typename Visit>
  void for_each_text(Visit&& visit) const {
    for (const auto& field : fields_) visit(std::string_view(field));
    for (const auto& cell : cells_) visit(std::string_view(cell.text));
  }

 private:
  std::span<const std::string> fields_;
  std::span<const probe::XlsxCell> cells_;
  bool sparse_ = false;
};

// Whether the headers name the e-mail, amount and customer-name fields.
bool has_invoice_required_headers(const RowCells& row);

// A set of texts for the duplicate-number rule: an open-addressing table of hash tags and positions
// in a list of the texts, so that adding one costs no allocation beyond the text itself and a lookup
// touches one small slot.
class TextSet {
 public:
  void reserve(std::size_t count);
  // Adds `text`; false when it was there already.
  bool insert(std::string text);

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t position = 0;  // 1 + the text's place in texts_; 0 marks a free slot
  };
  void rehash(std::size_t slot_count);
  std::vector<std::string> texts_;
  std::vector<Slot> slots_;  // a power of two, at most half full
};

// Takes the data rows of one table in order, numbering the first one after the header row, and
// sorts each into the accepted rows, the ignored-row notes or the validation errors.
class InvoiceRowCollector {
 public:
  InvoiceRowCollector(std::span<const std::string> headers, std::int64_t header_number, const IngestOptions& options);
  // Room for about this many data rows, so a long table is not moved as it grows.
  void expect_rows(std::size_t count);
  void add(const RowCells& row);
  core::InvoiceBatch finish(const std::filesystem::path& source_file);

 private:
  std::string_view field(const RowCells& row, std::optional<std::size_t> position) const;
  std::optional<std::string_view> ignored_reason(const RowCells& row) const;
  // Fills `invoice` from the row, or returns the message that rejects it.
  std::optional<std::string> build_row(const RowCells& row, std::int64_t number, core::InvoiceRow& invoice) const;
  void ignore(std::int64_t number, std::string_view reason);
  void reject(std::int64_t number, std::string_view message);

  const core::Logger* logger_;
  std::optional<std::size_t> customer_name_, email_, amount_, due_date_, invoice_number_, description_, po_number_,
      status_, transaction_type_, hours_, hourly_rate_, retainage_percent_, tax_rate_;
  core::InvoiceTemplate layout_;
  std::int64_t next_number_;
  std::int64_t raw_rows_ = 0;
  core::Date today_;
  TextSet seen_numbers_;  // case-folded numbers of accepted rows
  core::InvoiceBatch batch_;
};

}  // namespace processing::ingest_internal
