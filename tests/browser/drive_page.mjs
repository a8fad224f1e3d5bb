// Drives local HTML pages in headless Chromium and prints what they show, for the C++ browser tests.
//
// Usage: node drive_page.mjs PLAN.json   (or the plan on standard input when no file is given)
//
// A plan holds scenarios; each one opens a page file in a fresh tab and runs its steps in order:
//   {"viewport": {"width": 1280, "height": 900},            default for every scenario
//    "scenarios": [{"name": "load", "page": "/abs/page.html", "viewport": {...}, "steps": [...]}]}
// Steps:
//   {"check": SEL} / {"uncheck": SEL}        click a checkbox as a user would (events included)
//   {"fill": SEL, "value": TEXT}             replace an input's text; see setText for number inputs
//   {"type": SEL, "value": TEXT}             clear the input, then press the keys of TEXT one by one
//   {"select": SEL, "value": OPTION_VALUE}   choose an option of a selector
//   {"read": {NAME: SEL | {"selector": SEL, "attribute": A | "property": P, "all": true}}}
//                                            one reading object: textContent by default, null when absent
//   {"eval": EXPRESSION}                     the expression's value, evaluated in the page, as a reading
//   {"screenshot": PATH, "fullPage": true}
// Output (stdout, one JSON document):
//   {"scenarios": [{"name", "readings": [one entry per read/eval step], "requests": [URLs other than the
//    page itself, all refused], "consoleErrors": [...], "pageErrors": [...]}]}
// Any failure (bad plan, missing element, browser that will not start) exits 1 with a message on stderr.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const CHROMIUM = process.env.OSKEL_CHROMIUM || "/usr/bin/chromium";
const STEP_TIMEOUT_MS = 5000;
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

function readPlan() {
  const source = process.argv[2] ? readFileSync(process.argv[2], "utf8") : readFileSync(0, "utf8");
  const plan = JSON.parse(source);
  if (!Array.isArray(plan.scenarios)) throw new Error("the plan has no \"scenarios\" list");
  return plan;
}

// A number input refuses text that is not a number: Playwright's fill() rejects it outright, and typing
// the keys is filtered by Chromium. To mimic a user who pastes such text, the value is assigned directly
// (the browser sanitises it to "" exactly as for a user) and the input and change events are dispatched.
async function setText(locator, value) {
  const isNumberInput = await locator.evaluate((element) => element.type === "number");
  if (!isNumberInput || value === "" || Number.isFinite(Number(value))) {
    await locator.fill(value);
    return;
  }
  await locator.evaluate((element, text) => {
    element.value = text;
    element.dispatchEvent(new Event("input", { bubbles: true }));
    element.dispatchEvent(new Event("change", { bubbles: true }));
  }, value);
}

async function typeKeys(locator, value) {
  await locator.fill("");
  await locator.pressSequentially(value);
  await locator.dispatchEvent("change");
}

function readingSpec(spec) {
  return typeof spec === "string" ? { selector: spec } : spec;
}

async function readOne(page, spec) {
  const { selector, attribute, property, all } = readingSpec(spec);
  return page.evaluate(
    ({ selector, attribute, property, all }) => {
      const valueOf = (element) => {
        if (attribute) return element.getAttribute(attribute);
        if (property) return element[property];
        return element.textContent;
      };
      if (all) return Array.from(document.querySelectorAll(selector), valueOf);
      const element = document.querySelector(selector);
      return element ? valueOf(element) : null;
    },
    { selector, attribute: attribute ?? null, property: property ?? null, all: Boolean(all) },
  );
}

async function read(page, specs) {
  const reading = {};
  for (const [name, spec] of Object.entries(specs)) reading[name] = await readOne(page, spec);
  return reading;
}

async function runStep(page, step, readings) {
  if ("check" in step) return page.locator(step.check).check();
  if ("uncheck" in step) return page.locator(step.uncheck).uncheck();
  if ("fill" in step) return setText(page.locator(step.fill), String(step.value));
  if ("type" in step) return typeKeys(page.locator(step.type), String(step.value));
  if ("select" in step) return page.locator(step.select).selectOption(String(step.value));
  if ("read" in step) return readings.push(await read(page, step.read));
  if ("eval" in step) return readings.push(await page.evaluate(step.eval));
  if ("screenshot" in step) return page.screenshot({ path: resolve(step.screenshot), fullPage: Boolean(step.fullPage) });
  throw new Error(`unknown step ${JSON.stringify(step)}`);
}

async function runScenario(context, plan, scenario) {
  const pageUrl = pathToFileURL(resolve(scenario.page)).href;
  const result = { name: scenario.name ?? "", readings: [], requests: [], consoleErrors: [], pageErrors: [] };
  const page = await context.newPage();
  await page.setViewportSize(scenario.viewport ?? plan.viewport ?? { width: 1280, height: 900 });
  page.on("request", (request) => {
    if (request.url() !== pageUrl) result.requests.push(request.url());
  });
  page.on("console", (message) => {
    if (message.type() === "error") result.consoleErrors.push(message.text());
  });
  page.on("pageerror", (error) => result.pageErrors.push(String(error)));
  await page.route("**/*", (route) => (route.request().url() === pageUrl ? route.continue() : route.abort()));
  await page.goto(pageUrl, { waitUntil: "load" });
  for (const step of scenario.steps ?? []) {
    try {
      await runStep(page, step, result.readings);
    } catch (error) {
      throw new Error(`scenario "${result.name}", step ${JSON.stringify(step)}: ${error.message}`);
    }
  }
  await page.close();
  return result;
}

async function main() {
  const plan = readPlan();
  const profile = mkdtempSync(join(tmpdir(), "oskel-chromium-"));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      offline: true,
    });
    context.setDefaultTimeout(STEP_TIMEOUT_MS);
    const scenarios = [];
    for (const scenario of plan.scenarios) scenarios.push(await runScenario(context, plan, scenario));
    process.stdout.write(JSON.stringify({ scenarios }) + "\n");
  } finally {
    if (context) await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

main().catch((error) => {
  process.stderr.write(`drive_page: ${error.message}\n`);
  process.exit(1);
});
