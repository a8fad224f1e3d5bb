// How the mail code reports what it does: an event name with its fields, to whatever the caller
// logs to. Below the dispatcher, so that the secrets and the sign-in can report without it.
#pragma once
#include <functional>
#include <string_view>

#include "core/logger.h"

namespace dispatch {

// Receives each log event with its fields. Never given a secret.
using LogFunction = std::function<void(std::string_view event, const core::LogFields& fields)>;

}  // namespace dispatch
