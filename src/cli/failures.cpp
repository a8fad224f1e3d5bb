/*
 * Runs a command and turns an exception that escapes it into one line on standard error and a
 * failing exit status. The wording depends on the exception's type: file system errors are
 * rephrased, expected kinds give their own message, and the rest are named by type. Only
 * exceptions derived from std::exception are handled; others pass through.
 */
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/text.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

std::string failure_type_name(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  // The demangler allocates its result with malloc, so it must be released with free.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Keeps what follows the last scope: "std::out_of_range" becomes "out_of_range".
  const auto scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}

// "cannot create directories /x: Permission denied" from the library's "filesystem error: cannot create
// directories: Permission denied [/x]".
std::string filesystem_failure_text(const fs::filesystem_error& failure) {
  std::string_view text = failure.what();
  constexpr std::string_view LIBRARY_PREFIX = "filesystem error: ";
  if (text.starts_with(LIBRARY_PREFIX)) text.remove_prefix(LIBRARY_PREFIX.size());
  const std::string reason = failure.code().message();
  const auto reason_at = text.find(": " + reason);
  const std::string_view operation = reason_at == std::string_view::npos ? text : text.substr(0, reason_at);
  // Without the reason in the text there is no place to cut, so the library's wording is kept,
  // paths included.
  if (reason_at == std::string_view::npos) return std::string(operation);
  std::string out(operation);
  if (!failure.path1().empty()) out += " " + core::path_text(failure.path1());
  if (!failure.path2().empty()) out += " and " + core::path_text(failure.path2());
  return out + ": " + reason;
}

// What the user reads after the program's name: the program's own failures and the system's say what went
// wrong in words; only a failure nobody expected is named by its type, for the bug report.
std::string failure_text(const std::exception& failure) {
  // Must come before the runtime_error test, because filesystem_error derives from it and would be
  // caught there with the library's wording.
  if (const auto* filesystem = dynamic_cast<const fs::filesystem_error*>(&failure)) {
    return filesystem_failure_text(*filesystem);
  }
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return "out of memory";
  if (dynamic_cast<const std::runtime_error*>(&failure) != nullptr ||
      dynamic_cast<const std::invalid_argument*>(&failure) != nullptr ||
      dynamic_cast<const std::domain_error*>(&failure) != nullptr) {
    return failure.what();
  }
  return "unexpected failure (" + failure_type_name(failure) + "): " + failure.what();
}

}  // namespace

int run_reporting_failures(const char* program, int (*command)(int, char**), int argc, char** argv) {
  core::platform::use_utf8_console();
  std::optional<std::vector<std::string>> arguments = core::platform::utf8_arguments();
  std::vector<char*> pointers;
  // The pointers refer into `arguments`, so both must live until the command returns. The closing
  // null keeps the rule that argv[argc] is null. Without converted arguments the caller's argc and
  // argv are used as they are.
  if (arguments) {
    pointers.reserve(arguments->size() + 1);
    for (auto& argument : *arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    argc = static_cast<int>(arguments->size());
    argv = pointers.data();
  }
  try {
    return command(argc, argv);
  } catch (const std::exception& failure) {
    // Sends buffered output ahead of the message, so the failure comes last when both streams
    // share a terminal.
    std::fflush(stdout);
    fmt::print(stderr, "{}: {}\n", program, failure_text(failure));
    return EXIT_USER_DATA;
  }
}

}  // namespace cli
