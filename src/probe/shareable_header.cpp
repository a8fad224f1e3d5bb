/*
 * Decides whether a column header may be shown, and puts a positional label in its place if not. A
 * header passes at once when its whole text is a known column alias. Otherwise it must be short,
 * consist of known words only and not read as a value. The known words are the fixed list plus the
 * words inside the aliases, and both sides are split by the same letter-run function, so a change
 * to the splitting affects vocabulary and headers alike.
 */
#include "probe/shareable_header.h"

#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "probe/readers/value_tests.h"
#include "probe/sheet_profiler.h"
#include "processing/column_aliases.h"

namespace probe {
namespace {

// Words that spreadsheet headers are made of, beyond those of the column aliases. Words that mostly
// occur in the names of people, firms or banks stay out, so that a name made of them is withheld.
constexpr std::string_view HEADER_WORDS[] = {
    "account",  "accounts",   "acct",        "address",     "amounts",    "and",      "approved",   "batch",
    "billed",   "bills",      "branch",      "card",        "cardholder", "category", "charges",    "check",
    "cheque",   "city",       "class",       "cleared",     "clients",    "closed",   "code",       "comment",
    "comments", "count",      "country",     "county",      "created",    "credit",   "currency",   "customers",
    "date",     "dates",      "day",         "days",        "debit",      "delivery", "department", "deposit",
    "deposits", "dept",       "detail",      "discount",    "due",        "each",     "employee",   "end",
    "estimate", "expense",    "expenses",    "fax",         "fees",       "first",    "from",       "full",
    "grand",    "gross",      "group",       "holder",      "hour",       "hourly",   "hours",      "id",
    "income",   "invoices",   "issue",       "issued",      "items",      "job",      "label",      "last",
    "lines",    "location",   "merchant",    "method",      "middle",     "minutes",  "mobile",     "mode",
    "month",    "monthly",    "nbr",         "net",         "no",         "note",     "num",        "number",
    "of",       "open",       "orders",      "outstanding", "overdue",    "owner",    "paid",       "payee",
    "payer",    "payments",   "pct",         "per",         "percent",    "period",   "phone",      "postal",
    "postcode", "posted",     "posting",     "products",    "project",    "qty",      "quantity",   "quarter",
    "quote",    "rate",       "rates",       "reason",      "receipt",    "received", "reconciled", "region",
    "remarks",  "revenue",    "role",        "sales",       "sent",       "ship",     "shipping",   "sku",
    "start",    "street",     "sub",         "subtotal",    "sum",        "supplier", "tag",        "tags",
    "task",     "tax",        "taxes",       "tel",         "terms",      "time",     "title",      "totals",
    "town",     "unit",       "units",       "usd",         "value",      "vat",      "vendor",     "website",
    "week",     "withdrawal", "withdrawals", "year",        "zip",
};

// Plain range checks keep these tests independent of the locale and false for bytes of non-ASCII
// letters.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// Calls `visit` with each run of ASCII letters, a lower-case letter followed by a capital also
// ending a run ("InvoiceDate" gives Invoice and Date).
template <typename Visit>
void for_each_letter_run(std::string_view text, Visit&& visit) {
  std::size_t start = 0;
  // Runs one step past the end so that a run reaching the end is also visited. In "InvoiceDate"
  // the D at 7 ends "Invoice", and i = 11 ends "Date".
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool letter = i < text.size() && is_ascii_letter(text[i]);
    // Only lower case followed by a capital breaks a run, so "InvoiceID" gives Invoice and ID,
    // while "VATRate" stays whole. The test i > start also keeps text[i - 1] in range.
    const bool camel_break = letter && i > start && is_ascii_lower(text[i - 1]) && is_ascii_upper(text[i]);
    if (letter && !camel_break) continue;
    if (i > start) visit(text.substr(start, i - start));
    // A capital that broke the run begins the next one; a separator is stepped over, so several in
    // a row produce no empty words.
    start = letter ? i : i + 1;
  }
}

// Built on first use and then shared; the language makes that initialization thread-safe. Words
// are stored in lower case, so lookups must lower theirs too.
const std::unordered_set<std::string>& header_vocabulary() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> out;
    for (const auto word : HEADER_WORDS) out.emplace(word);
    for (const auto& entry : processing::COLUMN_ALIASES) {
      for (const auto alias : entry.aliases) {
        for_each_letter_run(alias, [&](std::string_view word) { out.insert(core::ascii_lower(word)); });
      }
    }
    return out;
  }();
  return words;
}

// Only ASCII letters, white space and punctuation other than the at sign; at least one word, and
// every word a header word.
bool is_made_of_header_words(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x80 && c != '@' && !(c >= '0' && c <= '9');
  });
  if (!plain) return false;
  bool any = false;
  bool all_known = true;
  const auto& vocabulary = header_vocabulary();
  for_each_letter_run(text, [&](std::string_view word) {
    any = true;
    // The visitor can't stop the walk, but after the first unknown word the lookups are skipped.
    all_known = all_known && vocabulary.contains(core::ascii_lower(word));
  });
  // Text such as "---" has no words and so no unknown one; `any` is what rejects it.
  return any && all_known;
}

// One matching trait is enough to withhold the text, even when it is made of header words.
bool looks_like_a_value(std::string_view text) {
  const ValueTraits traits = classify_value(text);
  return traits.number_like || traits.date_like || traits.email_like || traits.phone_like || traits.invoice_id_like;
}

}  // namespace

bool is_shareable_header(std::string_view header) {
  const std::string_view trimmed = trim_cell_text(header);
  if (trimmed.empty()) return false;
  // Comes before the other tests, so an alias passes whatever its length or characters. The whole
  // trimmed text must match, not just a part of it.
  if (!processing::field_for_alias(core::lower(trimmed)).empty()) return true;
  // Counts bytes after trimming: 40 still pass, 41 don't.
  if (trimmed.size() > MAX_SHAREABLE_HEADER_LENGTH) return false;
  return is_made_of_header_words(trimmed) && !looks_like_a_value(trimmed);
}

std::string withheld_column_label(std::size_t position) { return "<column:" + std::to_string(position) + ">"; }

std::string shareable_header(std::string_view header, std::size_t position) {
  // The tests use the trimmed text, but the header is returned as given, with any outer spaces. An
  // empty header gets the label, such as "<column:3>" for position 3.
  return is_shareable_header(header) ? std::string(header) : withheld_column_label(position);
}

}  // namespace probe
