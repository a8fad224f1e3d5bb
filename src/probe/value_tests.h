// The tests a profile counts over cell texts (each applied to a trimmed text, matching it whole).
#pragma once
#include <string_view>

namespace probe {

// After removing every "$", "," and " ": a decimal float literal (sign, digits with an optional
// point and fraction or a point and digits, optional exponent, single underscores between
// digits) or inf/infinity/nan in any case with an optional sign.
bool is_number_like(std::string_view text);
// The lenient date parser accepts it, and it is not number-like.
bool is_date_like(std::string_view text);
// One at sign with text before it, no white space, and a dot with text on both sides after it.
bool is_email_like(std::string_view text);
// ^\+?[\d\s().-]{7,}$
bool is_phone_like(std::string_view text);
// ^[A-Z]{0,6}[-_#]?\d{2,}$, ignoring case.
bool is_invoice_id_like(std::string_view text);

}  // namespace probe
