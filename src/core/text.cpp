/*
 * Turns UTF-8 text and native file names into code points and back, and builds case mapping,
 * escaping, width and character tests on that. A byte that is not valid UTF-8 is not refused: it
 * becomes a surrogate code point from 0xDC80 to 0xDCFF, which append_utf8 writes as three
 * ordinary-looking bytes and bytes_from_text turns back into the single byte. A file name can so
 * pass through text and return unchanged. Case mapping and word tests follow Python's rules, with
 * utf8proc supplying the Unicode data. No function keeps state between calls.
 */
#include "core/text.h"

#include <algorithm>

#include <fmt/format.h>

#include <utf8proc.h>

namespace core {
namespace detail {

// Decodes the multi-byte sequence at `pos`, which must lie inside `text`, and moves `pos` past it.
// Callers handle ASCII themselves: a byte below 0x80 matches no lead range and would come back as
// an escape, 0x41 as 0xDC41. Encoded surrogates are accepted, so ED B3 BF gives 0xDCFF with `pos`
// moved by three.
std::uint32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  int length = 0;
  std::uint32_t cp = 0;
  std::uint32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  }
  // The length is checked before any continuation byte is read, so a sequence cut off by the end
  // of the text is invalid rather than read past the end.
  bool valid = length > 0 && pos + static_cast<std::size_t>(length) <= text.size();
  for (int i = 1; valid && i < length; ++i) {
    const unsigned char next = at(pos + static_cast<std::size_t>(i));
    valid = (next & 0xC0) == 0x80;
    cp = (cp << 6) | (next & 0x3F);
  }
  // `minimum` rejects overlong forms: E0 80 80 has the right shape but decodes to 0, below 0x800.
  // Only one byte is consumed on failure, so decoding resumes at the very next byte.
  if (!valid || cp < minimum || cp > 0x10FFFF) {
    ++pos;
    return 0xDC00 + lead;
  }
  pos += static_cast<std::size_t>(length);
  return cp;
}

}  // namespace detail

// Surrogates are encoded like any other three-byte value, which the byte escapes rely on. For
// example 0x20AC splits into 2, 0x02 and 0x2C and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

#ifdef _WIN32
// Windows names are UTF-16 and need not be well formed: a lone surrogate travels as its own code point,
// as Python keeps it in a str.
std::string path_text(const std::filesystem::path& path) {
  const std::wstring& native = path.native();
  std::string out;
  out.reserve(native.size());
  for (std::size_t i = 0; i < native.size(); ++i) {
    std::uint32_t cp = static_cast<std::uint16_t>(native[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < native.size()) {
      const std::uint32_t low = static_cast<std::uint16_t>(native[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    append_utf8(out, cp);
  }
  return out;
}

std::filesystem::path path_from_text(std::string_view text) {
  std::wstring native;
  native.reserve(text.size());
  for_each_code_point(text, [&](std::uint32_t cp) {
    // The reverse of the pairing in path_text: 0x1F600 less 0x10000 is 0xF600, giving D83D and
    // DE00. A surrogate code point fits one unit and is stored as it is.
    if (cp >= 0x10000) {
      native += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
      native += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      native += static_cast<wchar_t>(cp);
    }
  });
  return std::filesystem::path(std::move(native));
}
#else
std::string path_text(const std::filesystem::path& path) {
  const std::string& native = path.native();
  std::string out;
  out.reserve(native.size());
  std::size_t pos = 0;
  while (pos < native.size()) {
    const std::size_t start = pos;
    const auto byte = static_cast<unsigned char>(native[pos]);
    const std::uint32_t cp = byte < 0x80 ? (++pos, byte) : detail::next_code_point(native, pos);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // Both a stray byte and an encoded surrogate decode to a surrogate; the distance moved tells
    // them apart. Byte FF moves one and becomes U+DCFF, while the bytes ED B3 BF move three and
    // become U+DCED, U+DCB3, U+DCBF. Without this the two names would yield the same text.
    if (surrogate && pos - start == 3) {
      // A name holding an encoded surrogate is itself undecodable: escape each of its bytes.
      for (std::size_t i = start; i < pos; ++i) append_utf8(out, 0xDC00 + static_cast<unsigned char>(native[i]));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(bytes_from_text(text)); }
#endif

std::string bytes_from_text(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for_each_code_point(text, [&](std::uint32_t cp) {
    // Only this range stands for raw bytes. Other surrogates fall through and keep their
    // three-byte encoding.
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      bytes += static_cast<char>(cp - 0xDC00);
    } else {
      append_utf8(bytes, cp);
    }
  });
  return bytes;
}

namespace {

bool is_cased_letter(std::uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  const auto* props = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  const auto category = props->category;
  // The two mapping tests catch characters that have case without being letters by category, such
  // as Roman numeral signs and circled letters.
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT ||
         utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp) ||
         utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp);
}

bool is_case_ignorable(std::uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == '\'' || cp == 0x2019 || cp == '.' || cp == ':' || cp == 0x00B7) return true;
  const auto category = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->category;
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME || category == UTF8PROC_CATEGORY_CF ||
         category == UTF8PROC_CATEGORY_LM || category == UTF8PROC_CATEGORY_SK;
}

}  // namespace

std::string lower(std::string_view text) {
  // Most texts are ASCII, where Python's rules are the plain ones and no code point needs decoding.
  if (is_ascii(text)) return ascii_lower(text);
  // The whole text is decoded first because the form of a sigma depends on the characters on both
  // sides of it.
  std::u32string points;
  points.reserve(text.size());
  for_each_code_point(text, [&](std::uint32_t cp) { points.push_back(cp); });

  // Final_Sigma: a capital sigma preceded by a cased letter and not followed by one.
  const auto final_sigma = [&](std::size_t i) {
    // Ignorable characters are skipped in both directions, and that test comes first, so a
    // modifier letter never counts as the cased neighbour. In "ΟΔΟΣ" the last letter has a cased
    // one before it and none after, so it is final; a sigma standing alone is not.
    std::size_t j = i;
    bool cased_before = false;
    while (j > 0) {
      --j;
      if (is_case_ignorable(points[j])) continue;
      cased_before = is_cased_letter(points[j]);
      break;
    }
    if (!cased_before) return false;
    for (std::size_t k = i + 1; k < points.size(); ++k) {
      if (is_case_ignorable(points[k])) continue;
      return !is_cased_letter(points[k]);
    }
    return true;
  };

  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::uint32_t cp = points[i];
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x0130) {
      out += "i\xCC\x87";  // LATIN CAPITAL LETTER I WITH DOT ABOVE lowers to two code points
    } else if (cp == 0x03A3) {
      append_utf8(out, final_sigma(i) ? 0x03C2 : 0x03C3);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      append_utf8(out, cp);
    } else {
      append_utf8(out, static_cast<std::uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

// Folding needs no look at the neighbours, as both small sigmas fold to the same one. One code
// point can become several: "ß" gives "ss".
std::string casefold(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      return;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      append_utf8(out, cp);
      return;
    }
    // Without the (de)composition options, utf8proc maps each code point on its own, as str.casefold() does.
    utf8proc_int32_t folded[8];
    utf8proc_int32_t boundclass = 0;
    const auto count = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(cp), folded, 8,
                                               static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD), &boundclass);
    // A negative count reports an error and appends nothing. Full case folding yields at most
    // three code points, so eight places suffice.
    for (utf8proc_ssize_t i = 0; i < count; ++i) append_utf8(out, static_cast<std::uint32_t>(folded[i]));
  });
  return out;
}

// Bytes from 0x80 up never fall between 'A' and 'Z', so multi-byte sequences stay intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: byte C3 would be negative and pass as ASCII. Empty text
  // counts as ASCII.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Expects a bare file name, not a path, and returns a view into it, dot included. "a.tar.gz" gives
// ".gz"; ".profile" and "name." give nothing.
std::string_view file_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

std::string_view file_stem(std::string_view name) { return name.substr(0, name.size() - file_extension(name).size()); }

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for_each_code_point(text, [&](std::uint32_t cp) {
    switch (cp) {
      case '\n':
        out += "\\n";
        return;
      case '\r':
        out += "\\r";
        return;
      case '\t':
        out += "\\t";
        return;
      default:
        break;
    }
    if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      append_utf8(out, cp);
    }
  });
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for_each_code_point(text, [&](std::uint32_t cp) {
    // utf8proc gives 0 for combining marks and 2 for wide characters, so "e" with a combining
    // accent takes one column. ASCII counts as one without a lookup, control characters included.
    const int columns = cp < 0x80 ? 1 : utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    width += static_cast<std::size_t>(std::max(columns, 0));
  });
  return width;
}

bool is_python_space_beyond_ascii(std::uint32_t cp) {
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Empty text counts as blank.
bool is_python_blank(std::string_view text) {
  if (is_ascii(text))
    return std::all_of(text.begin(), text.end(), [](char c) { return is_python_space(static_cast<unsigned char>(c)); });
  bool blank = true;
  for_each_code_point(text, [&](std::uint32_t cp) { blank = blank && is_python_space(cp); });
  return blank;
}

int decimal_digit_value(std::uint32_t cp) {
  const auto is_digit = [](std::uint32_t c) {
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    return !surrogate && c <= 0x10FFFF && utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_ND;
  };
  if (!is_digit(cp)) return -1;
  // Unicode keeps each script's digits in consecutive runs of 0 to 9.
  std::uint32_t first = cp;
  while (is_digit(first - 1)) --first;
  // Several runs can adjoin, hence the remainder: the digits from U+1D7CE to U+1D7FF form one
  // stretch, and U+1D7D9 lies 11 past its start, giving 1.
  return static_cast<int>((cp - first) % 10);
}

bool is_python_word_char(std::uint32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || cp == '_';
  if (cp > 0x10FFFF) return false;
  // Combining marks are not word characters, while number signs such as "²" are.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

}  // namespace core
