// Invoice generation: one PDF per invoice row in one of four layouts, with the HTML body and the
// subject of the e-mail that carries it, numbered from a counter file kept in the output folder.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/invoicing.h"
#include "core/logger.h"
#include "core/money.h"
#include "processing/pdf_document.h"

namespace processing {

inline constexpr std::string_view DEFAULT_BUSINESS_NAME = "Oskel Automation";
// Holds the last number handed out, as decimal digits; its lock file is the name plus ".lock".
inline constexpr std::string_view INVOICE_COUNTER_FILE = ".invoice_counter_seq";
inline constexpr std::string_view EMAIL_BODY_TEMPLATE = "email_body.html";

struct GenerateOptions {
  std::optional<std::filesystem::path> template_dir;
  std::optional<std::filesystem::path> output_dir;  // none: a new "oskel_invoices_*" temporary folder
  std::string business_name = std::string(DEFAULT_BUSINESS_NAME);
  std::optional<std::filesystem::path> logo_path;
  std::string invoice_number_prefix = "INV";
  int invoice_number_width = 5;
  std::int64_t invoice_number_start = 1;
  const core::Logger* logger = nullptr;  // only its information level is used
  // (rows handled so far, rows in the batch), after every row, failed ones included.
  std::function<void(std::int64_t, std::int64_t)> progress_callback;
};

// Draws every row of `batch` as a PDF in the output folder, in order, and returns the invoices
// written. A row without an invoice number gets the next one from the counter, stored in the row.
// A row whose PDF fails is logged and left out. Throws TemplateRenderError when an e-mail body
// does not render, and the template file's read failure as it comes.
std::vector<core::GeneratedInvoice> generate_invoices(core::InvoiceBatch& batch, const GenerateOptions& options = {});

// The caller's folder when it exists, else "templates/user" under the working folder when it holds
// a .j2 or .html file at any depth, else the packaged "templates/invoices".
std::filesystem::path resolve_template_dir(const std::optional<std::filesystem::path>& template_dir = std::nullopt);

// The next number from the counter file in `output_dir`, taken under its lock: never the same
// twice for one folder, across processes. Falls back to a date-based number (never stopping)
// when the counter cannot be used.
std::string next_invoice_number(const std::filesystem::path& output_dir, std::string_view prefix = "INV", int width = 5,
                                std::int64_t start = 1);
// "INV-00001": the prefix, a hyphen and the number padded with zeros to `width` digits.
std::string format_invoice_number(std::string_view prefix, std::int64_t number, int width);
// "INV-0007" from the row's line number, for a row that has no invoice number.
std::string fallback_invoice_number(const core::InvoiceRow& row);

// The row's layout drawn and saved in `output_dir`; returns the file written.
std::filesystem::path render_pdf(const core::InvoiceRow& row, const std::filesystem::path& output_dir,
                                 std::string_view business_name,
                                 const std::optional<std::filesystem::path>& logo_path = std::nullopt);
std::filesystem::path render_standard_pdf(const core::InvoiceRow& row, const std::filesystem::path& output_dir,
                                          std::string_view business_name,
                                          const std::optional<std::filesystem::path>& logo_path = std::nullopt);
std::filesystem::path render_construction_pdf(const core::InvoiceRow& row, const std::filesystem::path& output_dir,
                                              std::string_view business_name,
                                              const std::optional<std::filesystem::path>& logo_path = std::nullopt);
std::filesystem::path render_professional_pdf(const core::InvoiceRow& row, const std::filesystem::path& output_dir,
                                              std::string_view business_name,
                                              const std::optional<std::filesystem::path>& logo_path = std::nullopt);
std::filesystem::path render_retail_pdf(const core::InvoiceRow& row, const std::filesystem::path& output_dir,
                                        std::string_view business_name,
                                        const std::optional<std::filesystem::path>& logo_path = std::nullopt);

// Writes the finished `document` as "invoice_{customer}_{number}.pdf" in `output_dir`, replacing
// a file of that name.
std::filesystem::path save_pdf(PdfDocument& document, const core::InvoiceRow& row,
                               const std::filesystem::path& output_dir);

// `text` made safe as part of a file name on every desktop system; `fallback` when nothing is left.
std::string safe_filename_component(std::string_view text, std::string_view fallback,
                                    std::optional<std::size_t> max_length = std::nullopt);
// The typographic replacements applied, and every character still outside Latin-1 made "?".
std::string sanitize(std::string_view text);

// The e-mail body: the template file when `template_path` names one, else the built-in one.
std::string render_email_body(const core::InvoiceRow& row,
                              const std::optional<std::filesystem::path>& template_path = std::nullopt);
std::string render_email_subject(const core::InvoiceRow& row);

}  // namespace processing
