(function () {
  "use strict";

  // This text is inlined into a script element, so it must never hold a closing-tag opener (a "<" followed by "/").
  var MAX_CARD_HOURS = 100000;
  var MAX_CARD_VALUE = 10000000;

  // An empty or unparsable text reads as NaN; Number("") alone would read as 0.
  function numberFrom(text) {
    if (text === null || String(text).trim() === "") return NaN;
    return Number(text);
  }

  // NaN and anything below zero read as 0, so one bad control can never make a total negative or unreadable.
  function limited(amount, ceiling) {
    return amount > 0 ? Math.min(amount, ceiling) : 0;
  }

  // toFixed works on the exact double and takes the larger neighbour on an exact half: 0.25 gives "0.3".
  function oneDecimal(amount) {
    return amount.toFixed(1);
  }

  // Math.round also works on the exact double and rounds a half up, which is away from zero for the
  // non-negative figures shown here; the commas are added by hand so the text does not depend on locale data.
  function currency(amount) {
    var digits = String(Math.round(amount));
    return "$" + digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  }

  function control(card, name) {
    return card.querySelector('[data-dashboard-control="' + name + '"]');
  }

  function isSelected(card) {
    var toggle = control(card, "workflow-toggle");
    return Boolean(toggle) && toggle.type === "checkbox" && toggle.checked && !toggle.disabled;
  }

  function runsOf(card) {
    var input = control(card, "runs");
    var runs = input ? numberFrom(input.value) : NaN;
    return runs >= 0 ? runs : 0;
  }

  function wageOf(card) {
    var selector = control(card, "role");
    var role = selector ? selector.value : "admin";
    var inputs = document.querySelectorAll("input[data-wage-profile]");
    for (var i = 0; i < inputs.length; i += 1) {
      if (inputs[i].getAttribute("data-wage-profile") !== role) continue;
      var wage = numberFrom(inputs[i].value);
      return Number.isFinite(wage) && wage >= 0 ? wage : 0;
    }
    return 0;
  }

  function attributeNumber(card, name) {
    var amount = numberFrom(card.getAttribute(name));
    return Number.isFinite(amount) ? amount : 0;
  }

  function writeText(element, text) {
    if (element) element.textContent = text;
  }

  function estimateCard(card) {
    var selected = isSelected(card);
    var hours = 0;
    var value = 0;
    if (selected) {
      var minutes = attributeNumber(card, "data-minutes-per-run") + attributeNumber(card, "data-rework-error-minutes");
      hours = limited((minutes * runsOf(card)) / 60, MAX_CARD_HOURS);
      value = limited(hours * wageOf(card), MAX_CARD_VALUE);
    }
    card.setAttribute("data-selected", selected ? "true" : "false");
    writeText(card.querySelector('[data-output="monthly-hours"]'), oneDecimal(hours));
    writeText(card.querySelector('[data-output="monthly-value"]'), currency(value));
    return { selected: selected, hours: hours, value: value };
  }

  function recompute() {
    var count = 0;
    var hours = 0;
    var value = 0;
    var cards = document.querySelectorAll(".automation-card");
    for (var i = 0; i < cards.length; i += 1) {
      var estimate = estimateCard(cards[i]);
      if (!estimate.selected) continue;
      count += 1;
      hours += estimate.hours;
      value += estimate.value;
    }
    writeText(document.getElementById("selected-count"), String(count));
    writeText(document.getElementById("total-hours"), oneDecimal(hours));
    writeText(document.getElementById("total-value"), currency(value));
  }

  // The figures come from the controls; a payload that does not parse means the page is damaged, so the
  // initial texts stay rather than showing numbers the page cannot vouch for.
  try {
    JSON.parse(document.getElementById("dashboard-payload").textContent);
  } catch (error) {
    return;
  }

  var controls = document.querySelectorAll("[data-dashboard-control], [data-wage-profile]");
  for (var i = 0; i < controls.length; i += 1) {
    controls[i].addEventListener("input", recompute);
    controls[i].addEventListener("change", recompute);
  }
  recompute();
})();
