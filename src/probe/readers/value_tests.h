// The tests a profile counts over cell texts (each applied to a trimmed text, matching it whole).
// \d is any decimal digit and \s any white space, as Python's re reads them in text patterns.
#pragma once
#include <string_view>

namespace probe {

// After removing every "$", "," and " ": a decimal float literal (sign, digits with an optional
// point and fraction or a point and digits, optional exponent, single underscores between
// digits) or inf/infinity/nan in any case with an optional sign, and nothing around it. The
// literal Python's float() reads, decimal digits of any script included, but without the white
// space float() would strip: a tab or a no-break space beside an amount fails.
bool is_number_like(std::string_view text);
// The lenient date parser accepts it, and it is not number-like.
bool is_date_like(std::string_view text);
// One at sign with text before it, no white space, and a dot with text on both sides after it.
bool is_email_like(std::string_view text);
// ^\+?[\d\s().-]{7,}$
bool is_phone_like(std::string_view text);
// ^[A-Z]{0,6}[-_#]?\d{2,}$, ignoring case.
bool is_invoice_id_like(std::string_view text);

// The five tests above for one text, answered together from one pass over it; the hot path of
// profiling, which asks them of every cell.
struct ValueTraits {
  bool number_like = false;
  bool date_like = false;
  bool email_like = false;
  bool phone_like = false;
  bool invoice_id_like = false;
};
ValueTraits classify_value(std::string_view text);

}  // namespace probe
