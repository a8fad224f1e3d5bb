// The brand colours of the invoices, the same as the customer pages'.
#pragma once
#include <string_view>
#include <utility>

#include "processing/pdf_document.h"

namespace processing::pdf_brand {

inline constexpr Rgb DEEP_NAVY{26, 26, 46};
inline constexpr Rgb OSKEL_GOLD{212, 168, 67};
inline constexpr Rgb DARK_GOLD{184, 134, 11};
inline constexpr Rgb WARM_WHITE{245, 245, 240};
inline constexpr Rgb SLATE{107, 107, 138};
inline constexpr Rgb SURFACE{255, 255, 255};
inline constexpr Rgb SUCCESS{47, 107, 79};
inline constexpr Rgb ERROR{159, 18, 57};

// The named colours as CSS hex texts, in palette order.
inline constexpr std::pair<std::string_view, std::string_view> BRAND_HEX[] = {
    {"Deep Navy", "#1a1a2e"},  {"Oskel Gold", "#d4a843"}, {"Dark Gold", "#b8860b"},
    {"Warm White", "#f5f5f0"}, {"Slate", "#6b6b8a"},
};

}  // namespace processing::pdf_brand
