// Stylesheets and the estimator script of the customer pages, embedded verbatim from assets/pages at build time so
// every page is one self-contained file.
#pragma once
#include <string_view>

namespace probe::page_assets {

extern const std::string_view BRAND_CSS;         // brand.css: shared by the three pages
extern const std::string_view VALUE_PAGE_CSS;    // value_page.css: the two dashboards, cards and call to action
extern const std::string_view ENTRY_PAGE_CSS;    // entry_page.css: the discovery pack's entry page
extern const std::string_view ESTIMATOR_SCRIPT;  // estimator.js: recomputes cards and totals in the reader's browser

}  // namespace probe::page_assets
