// The program's settings. The hosted site and the support address are chosen when the program is
// built (CMake cache variables OSKEL_HOSTED_SITE and OSKEL_SUPPORT_EMAIL).
#pragma once
#include <string_view>

#include "core/build_settings.h"

namespace core {

inline constexpr std::string_view HOSTED_SITE = OSKEL_HOSTED_SITE;
inline constexpr std::string_view SUPPORT_EMAIL = OSKEL_SUPPORT_EMAIL;

// The hosted start page, where an owner gets an intake id and an upload token.
inline constexpr std::string_view START_FUNNEL_URL = OSKEL_HOSTED_SITE "/start";
// The hosted intake's upload endpoint.
inline constexpr std::string_view DEFAULT_REPORT_UPLOAD_URL = OSKEL_HOSTED_SITE "/api/reports";

// The report folder's name, placed directly in the user's home folder.
inline constexpr std::string_view DEFAULT_REPORT_DIRNAME = "OskelReport";

}  // namespace core
