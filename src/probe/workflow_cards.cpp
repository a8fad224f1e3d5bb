/*
 * Turns workflow payloads and the labour profiles into HTML strings, and the same kind of data
 * into JSON for the page's script. workflow_card writes the article tag with its data attributes
 * and then the top, controls, metrics and notes, each from a helper that takes the whole payload
 * and picks out its own members. Payload text is escaped where it is read, so the small builders
 * that place it in markup insert what they get unchanged. No state is kept between calls.
 */
#include "probe/workflow_cards.h"

#include "core/html.h"
#include "core/text.h"
#include "probe/page_text.h"
#include "probe/value_model.h"

namespace probe {
namespace {

using core::html_escape;
using core::Json;

// The result goes into element text and double-quoted attributes alike. Escaping it a second time
// would show entities to the reader.
std::string escaped(const Json& object, const char* key) { return html_escape(page_text(object, key)); }

// Only a JSON true counts; the string "true" or the number 1 reads as false. The type test has to
// come first because get<bool>() throws on other types.
bool flag(const Json& object, const char* key) {
  const Json& value = page_member(object, key);
  return value.is_boolean() && value.get<bool>();
}

// The separator depends on whether anything has been written yet, so empty items at the front
// leave no separator behind: "", "a", "b" joined with a blank gives "a b".
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// The hours the card carries: the estimate's figure, else the payload's own, else 0.
std::string monthly_hours_attribute(const Json& payload) {
  // Only a null estimate falls through to the payload's own figure. An estimate of another
  // non-number type still wins and becomes "0" in number_text.
  const Json& estimate_hours = page_member(page_member(payload, "valueEstimate"), "monthlyHours");
  if (!estimate_hours.is_null()) return number_text(estimate_hours);
  const Json& own_hours = page_member(payload, "monthlyHours");
  return own_hours.is_null() ? "0" : number_text(own_hours);
}

// Unlike the hours, this figure has no second source in the payload: without an estimate it is
// "0".
std::string estimated_value_attribute(const Json& payload) {
  const Json& value = page_member(page_member(payload, "valueEstimate"), "estimatedMonthlyValue");
  return value.is_null() ? "0" : number_text(value);
}

// The value must arrive escaped. The leading blank lets calls be chained straight after the tag
// name: "selected" and "false" give data-selected="false" with a blank before it.
std::string data_attribute(std::string_view name, std::string_view escaped_value) {
  return " data-" + std::string(name) + "=\"" + std::string(escaped_value) + "\"";
}

// The minutes and sizes appear again as visible text in card_metrics. Both places read the same
// members in the same way, so they have to change together to stay equal.
std::string card_attributes(const Json& payload) {
  return data_attribute("workflow-id", escaped(payload, "id")) +
         data_attribute("readiness", escaped(payload, "readiness")) +
         data_attribute("category", escaped(payload, "category")) +
         data_attribute("build-size", escaped(payload, "buildSize")) +
         data_attribute("monitoring-size", escaped(payload, "monitoringSize")) +
         data_attribute("minutes-per-run", html_escape(number_text(page_member(payload, "minutesPerRun")))) +
         data_attribute("rework-error-minutes", html_escape(number_text(page_member(payload, "reworkErrorMinutes")))) +
         data_attribute("monthly-hours", html_escape(monthly_hours_attribute(payload))) +
         data_attribute("estimated-monthly-value", html_escape(estimated_value_attribute(payload))) +
         data_attribute("selected", "false");
}

std::string card_top(const Json& payload) {
  const std::string label = escaped(payload, "label");
  // Kept raw because it is used twice: escaped as it stands for the CSS class, and passed through
  // with_blanks for the visible text. Escaping comes last so that with_blanks never works on
  // entities.
  const std::string readiness = page_text(payload, "readiness");
  const bool selectable = flag(payload, "selectable");
  std::string html = "<div class=\"card-top\">\n";
  html +=
      "<input class=\"workflow-toggle\" type=\"checkbox\" data-dashboard-control=\"workflow-toggle\" "
      "aria-label=\"Select " +
      label + "\"";
  if (!selectable) html += " disabled";
  // A payload that is selected but not selectable gets a disabled box without a tick.
  if (selectable && flag(payload, "selected")) html += " checked";
  html += ">\n<div>\n<h3 class=\"workflow-title\">" + label + "</h3>\n<p class=\"workflow-summary\">" +
          escaped(payload, "summary") + "</p>\n</div>\n";
  html += "<span class=\"status " + html_escape(readiness) + "\">" + html_escape(with_blanks(readiness)) +
          "</span>\n</div>\n";
  return html;
}

std::string card_controls(const Json& payload) {
  const std::string label = escaped(payload, "label");
  // role_options receives the raw role, and what it returns is inserted as markup.
  return "<div class=\"control-grid\">\n"
         "<label>Employee domain<select class=\"role-select\" data-dashboard-control=\"role\">" +
         role_options(page_text(payload, "role")) +
         "</select></label>\n"
         "<label>Runs per month<input class=\"run-input\" type=\"number\" min=\"0\" step=\"1\" value=\"" +
         html_escape(number_text(page_member(payload, "runsPerMonth"))) +
         "\" data-dashboard-control=\"runs\" aria-label=\"" + label +
         " runs per month\"></label>\n"
         "</div>\n";
}

// Inserts value_html as markup, which is how card_metrics can pass whole span elements; plain
// values must be escaped by the caller.
std::string small_metric(std::string_view label, std::string_view value_html) {
  return "<div class=\"small-metric\"><span>" + std::string(label) + "</span><strong>" + std::string(value_html) +
         "</strong></div>\n";
}

std::string card_metrics(const Json& payload) {
  auto number = [&](const char* key) { return html_escape(number_text(page_member(payload, key))); };
  // The two estimated figures start from fixed texts inside data-output spans, while the payload's
  // own figures for them travel in the data attributes of the card.
  return "<div class=\"card-metrics\">\n" + small_metric("Minutes/run", number("minutesPerRun")) +
         small_metric("Runs/month", number("runsPerMonth")) +
         small_metric("Rework/error minutes", number("reworkErrorMinutes")) +
         small_metric("Estimated hours/month", "<span data-output=\"monthly-hours\">0.0</span>") +
         small_metric("Estimated monthly value", "<span data-output=\"monthly-value\">$0</span>") +
         small_metric("Build size", escaped(payload, "buildSize")) +
         small_metric("Monitoring size", escaped(payload, "monitoringSize")) + "</div>\n";
}

std::string readiness_notes(const Json& payload) {
  std::vector<std::string> facts;
  for (const auto& fact : string_list(page_member(payload, "facts"))) facts.push_back(html_escape(fact));
  std::string first = flag(payload, "excludedFromSavings") ? "Stale source excluded from savings. " : "";
  // guidance_sentence returns escaped text, so it is joined to the escaped facts as it is.
  first += joined(facts, " ") + " " + guidance_sentence(payload);
  return "<p class=\"readiness-note\">" + first + "</p>\n<p class=\"readiness-note\">" +
         escaped(payload, "savingsAssumption") + "</p>\n";
}

}  // namespace

std::string number_text(const Json& value) {
  // Floats are tested first because is_number() is true for them as well and would send them to
  // dump().
  if (value.is_number_float()) return core::python_float_repr(value.get<double>());
  if (value.is_number()) return value.dump();
  return "0";
}

std::string guidance_sentence(const Json& payload) {
  const std::string copy = page_text(payload, "readinessCopy");
  const auto actions = string_list(page_member(payload, "nextActions"));
  // The emptiness test guards front(). The comparison uses the raw texts: copy "Ready now" with
  // first action "READY NOW" gives the copy once. Later actions are never shown.
  if (actions.empty() || core::casefold(actions.front()) == core::casefold(copy)) return html_escape(copy);
  return html_escape(copy) + " " + html_escape(actions.front());
}

std::string workflow_card(const Json& payload) {
  return "<article class=\"automation-card\"" + card_attributes(payload) + ">\n" + card_top(payload) +
         card_controls(payload) + card_metrics(payload) + readiness_notes(payload) + "</article>\n";
}

std::string labor_profile_cards() {
  std::string html;
  for (const auto& profile : LABOR_PROFILES) {
    const std::string id = html_escape(profile.id);
    const std::string label = html_escape(profile.label);
    // The label's "for" and the input's id must be the same string, or the label no longer belongs
    // to its input.
    html += "<div class=\"labor-profile\"><label for=\"wage-" + id + "\">" + label + "</label><input id=\"wage-" + id +
            "\" class=\"money-input\" type=\"number\" min=\"0\" step=\"1\" value=\"" + std::to_string(profile.wage) +
            "\" data-wage-profile=\"" + id + "\" aria-label=\"" + label + " hourly wage\"></div>\n";
  }
  return html;
}

std::string dashboard_payload_text(std::string_view schema, std::string_view generated_at, const Json& workflows) {
  Json payload = Json::object();
  payload["schema"] = schema;
  payload["generatedAt"] = generated_at;
  payload["laborProfiles"] = labor_profiles_payload();
  payload["workflows"] = workflows;
  payload["scopeCopy"] = {{"discovery", "Discovery before any paid build"},
                          {"build", "Scope-based automation build"},
                          {"support", "Monitoring/support as needed"}};
  std::string encoded = core::encode_json(payload, core::JSON_COMPACT);
  // The replacement is three characters long, so the search resumes at + 3, just behind it. JSON
  // reads "\/" as a plain slash, so a parser still gets the original text.
  for (auto at = encoded.find("</"); at != std::string::npos; at = encoded.find("</", at + 3))
    encoded.replace(at, 2, "<\\/");
  return encoded;
}

}  // namespace probe
