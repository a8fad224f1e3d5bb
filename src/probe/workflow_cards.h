// The interactive pieces of the two value pages: one card per workflow payload, the wage inputs of the labour
// profiles, and the dashboard payload that the estimator script reads. The script itself is assets/pages/estimator.js;
// it keys on the class names, data attributes and ids written here.
#pragma once
#include <string>
#include <string_view>

#include "core/json.h"

namespace probe {

// A number from a payload as the pages write it: integers as plain digits, doubles in their shortest round-trip form
// with a fractional part (12.0, 130.5). Anything else reads as 0.
std::string number_text(const core::Json& value);

// The readiness copy, followed by the first next action unless that action only repeats the copy (compared with full
// case folding). Both parts HTML-escaped.
std::string guidance_sentence(const core::Json& payload);

// The card of one workflow payload: an <article class="automation-card"> with its data attributes, controls, metrics
// and readiness notes.
std::string workflow_card(const core::Json& payload);

// One wage input per labour profile, in profile order.
std::string labor_profile_cards();

// The dashboard payload as the text content of its script element: compact ASCII JSON in which every "</" is written
// "<\/", so no text in it can close the element early.
std::string dashboard_payload_text(std::string_view schema, std::string_view generated_at, const core::Json& workflows);

}  // namespace probe
