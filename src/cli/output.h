// The machine-readable output contract of the probe commands: exit codes and the JSON envelope.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.h"

// The C library's EXIT_SUCCESS macro would swallow the contract's constant of the same name (and
// the same value, 0); this program uses the contract's everywhere.
#undef EXIT_SUCCESS

namespace cli {

inline constexpr int EXIT_SUCCESS = 0;
inline constexpr int EXIT_USER_DATA = 1;
inline constexpr int EXIT_SYSTEM_CONFIG = 2;
inline constexpr int EXIT_PARTIAL_SUCCESS = 3;

// {"status": ..., "data": ..., "findings": [...]}; data defaults to {} and findings to [].
core::Json contract_envelope(const std::string& status, const core::Json& data = core::Json::object(),
                             const core::Json& findings = core::Json::array());

// {"code", "message"} followed by "detail" and "hint" when they are not empty.
core::Json contract_finding(const std::string& code, const std::string& message, const std::string& detail = "",
                            const std::string& hint = "");

// Writes the payload to standard output as one line of ASCII JSON (", " and ": ") and a line feed.
void print_json(const core::Json& payload);

// A size for people: one decimal and the largest unit from B to TB that keeps the value below 1024
// ("1023.0 B", "1.5 KB"); terabytes have no upper bound.
std::string fmt_size(std::int64_t bytes);

}  // namespace cli
