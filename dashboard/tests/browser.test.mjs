// The dashboard in a real browser: Debian's chromium, headless, driven by playwright-core against the
// real quorvessan-world binary on a loopback port with a fresh home folder.
//
//   QV_WORLD_BINARY=build/gateway/quorvessan-world node dashboard/tests/browser.test.mjs
//
// Exits 77 (skipped) when something it needs is not on this machine: chromium, the installed npm
// packages, or a dashboard build. Fails when what a first visit loads is over 150 KB gzipped, and
// prints that, the chunks fetched only when a page needs them, and the time from navigation to the
// Today page's data (not asserted: speed is measured in bench/).

import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import * as harness from "./harness.mjs";
import {
  checkBundle,
  call,
  eventually,
  finishEvent,
  launchBrowser,
  ok,
  patience,
  picture,
  requirements,
  runTest,
  startFakeModel,
  textEvent,
  token,
  toolEvent,
  totp,
  settled,
} from "./harness.mjs";
import { entityAndAgentSteps } from "./entity_agents_steps.mjs";

const { chromiumPath, chromium } = requirements();

// ---- The gateway

const home = mkdtempSync(join(tmpdir(), "qv-dashboard-"));
const chatHome = mkdtempSync(join(tmpdir(), "qv-dashboard-chat-"));
let gateway;
let chatGateway;
let model;
let browser;

// This run's first gateway lives in `home`.
const startGateway = (homeDir = home, ...rest) => harness.startGateway(homeDir, ...rest);

// ---- The run

const USER = "operator";
const PASSWORD = "Quiet-Harbor-Lantern-93!";

async function main() {
  gateway = await startGateway();
  const base = `http://127.0.0.1:${gateway.port}`;

  // The binary must carry this build, not the placeholder page.
  const shellResponse = await fetch(base + "/");
  const shell = await shellResponse.text();
  assert.match(shell, /<div id="app">/, "the gateway serves the placeholder page: rebuild it after the dashboard");
  // Its policy keeps the pages from being framed by another site and from reaching any other host;
  // every page below runs under it, so a request elsewhere would also be a console error.
  const policy = shellResponse.headers.get("content-security-policy") ?? "";
  assert.match(policy, /frame-ancestors 'none'/);
  assert.match(policy, /connect-src 'self'/);

  // Seed a world for the Today page.
  const entity = await ok(base, "POST", "/api/entities", token, { name: "Garden Studio" });
  const entityId = entity.id ?? entity.entity?.id;
  assert.ok(entityId, `no entity id in ${JSON.stringify(entity)}`);
  const past = new Date(Date.now() - 2 * 24 * 3600 * 1000).toISOString();
  const soon = new Date(Date.now() + 2 * 3600 * 1000).toISOString();
  await ok(base, "POST", "/api/tasks", token, { title: "Send the spring invoice", entity_id: entityId, due_at: past });
  // More tasks than one page holds, so that the reminder made after them is past the first page.
  for (let i = 0; i < 210; i += 30) {
    await Promise.all(
      Array.from({ length: Math.min(30, 210 - i) }, (_, j) =>
        ok(base, "POST", "/api/tasks", token, { title: `Filler task ${i + j}` }),
      ),
    );
  }
  await ok(base, "POST", "/api/tasks", token, {
    title: "Reminder: water the seedlings",
    entity_id: entityId,
    task_kind: "reminder",
    due_at: soon,
    metadata: { due_at: soon, reminder_fired: false },
  });
  const approval = await ok(base, "POST", "/api/approvals", token, {
    entityId,
    action: "run_on_computer",
    detail: "Run the nightly backup script",
  });

  browser = await launchBrowser(chromium, chromiumPath);
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();

  const consoleErrors = [];
  let step = "start";
  const allowed = []; // [step, part of the url, status or net error] an expected failed request may log
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const url = m.location()?.url ?? "";
    if (allowed.some(([s, part, status]) => s === step && url.includes(part) && m.text().includes(String(status)))) return;
    consoleErrors.push(`[${step}] ${m.text()} ${url}`);
  });
  page.on("pageerror", (e) => consoleErrors.push(`[${step}] ${e.message}`));
  const foreign = [];
  const gatewayOrigins = new Set([base]);
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.protocol !== "data:" && !gatewayOrigins.has(u.origin)) foreign.push(r.url());
  });

  // A signed-out visit lands on sign-in, keeping where it was going. With no account yet, the page
  // opens on the first-run step, not on a form for an account that does not exist.
  step = "signed-out visit";
  await page.goto(base + "/today");
  await page.waitForURL(/\/signin\?next=%2Ftoday$/);
  await page.getByRole("heading", { name: "Set up the local operator" }).waitFor();
  assert.equal(await page.getByLabel("User name").count(), 0, "a first visit shows a sign-in form");
  assert.match(gateway.log(), new RegExp(`Dashboard: http://localhost:${gateway.port}/`));
  assert.match(gateway.log(), /First run: the dashboard asks once for the gateway's token/);
  await picture(page, "signin");

  // First run: the local operator has no password. The gateway's token, pasted once on the sign-in
  // page, lets the person choose one; a wrong token is said in words.
  step = "first run, wrong token";
  allowed.push([step, "/api/auth/local-session", 401]);
  await page.getByLabel("Gateway token").fill("not-the-token");
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("alert").filter({ hasText: "That is not this gateway's token." }).waitFor();
  step = "first run";
  await page.getByLabel("Gateway token").fill(token);
  await page.getByRole("button", { name: "Continue" }).click();
  // Each step puts the focus where the next one starts.
  const focusIs = (what, check) => eventually(what, () => page.evaluate(check));
  await focusIs("focus on the new user name", () => document.activeElement?.getAttribute("name") === "new-username");
  await page.getByLabel("New user name").fill(USER);
  await page.getByLabel("New password", { exact: true }).fill(PASSWORD);
  await page.getByLabel("New password again").fill(PASSWORD + "x");
  await page.getByRole("button", { name: "Set password" }).click();
  await page.getByRole("alert").filter({ hasText: "The two passwords differ." }).waitFor();
  await page.getByLabel("New password again").fill(PASSWORD);
  await page.getByRole("button", { name: "Set password" }).click();
  const codes = page.getByRole("list", { name: "Recovery codes" }).getByRole("listitem");
  await codes.first().waitFor();
  await focusIs("focus on the recovery codes", () => document.activeElement?.textContent?.trim() === "Keep your recovery codes");
  assert.equal(await codes.count(), 10);
  // The token was used, not kept.
  const kept = await page.evaluate(() => JSON.stringify({ ...localStorage }));
  assert.ok(!kept.includes(token), "the gateway token was kept in the browser");
  await picture(page, "first-run-codes");
  await page.getByRole("button", { name: "I have kept them: continue" }).click();
  await page.waitForURL(base + "/today");
  await page.getByRole("heading", { name: "Today", exact: true }).waitFor();
  const account = await ok(base, "POST", "/api/auth/login", "", { username: USER, password: PASSWORD });
  assert.ok(account.token, "the chosen password does not sign in on the gateway");
  await page.getByRole("button", { name: "Sign out", exact: true }).click();
  await page.getByRole("heading", { name: "Sign in to Quorvessan" }).waitFor();

  // Once set up, the token sets nothing again: the page says to sign in with the password.
  step = "first run again";
  await page.getByText("First time on this computer?").click();
  await page.getByLabel("Gateway token").fill(token);
  await page.getByRole("button", { name: "Continue" }).click();
  await page.getByRole("status").filter({ hasText: `already has a password (user name “${USER}”)` }).waitFor();
  await focusIs("focus on the sign-in's user name", () => document.activeElement?.id === "signin-username");

  // A wrong password is said in words and the form keeps what was typed.
  step = "wrong password";
  allowed.push([step, "/api/auth/login", 401]);
  await page.getByLabel("User name").fill(USER);
  await page.getByLabel("Password").fill("not-the-password");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByRole("alert").filter({ hasText: "Wrong user name or password." }).waitFor();
  assert.equal(await page.getByLabel("User name").inputValue(), USER);

  step = "sign in";
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByLabel("Password").press("Enter");
  await page.waitForURL(base + "/today");
  const overdue = page.getByRole("list", { name: "Overdue tasks" });
  await overdue.getByText("Send the spring invoice").waitFor();
  await page.getByRole("region", { name: "Reminders" }).getByText("Reminder: water the seedlings").waitFor();
  await page.getByRole("region", { name: "Waiting for your approval" }).getByText("Run the nightly backup script").waitFor();
  await page.getByRole("region", { name: "What happened" }).getByRole("listitem").first().waitFor();

  // First load: a fresh navigation to Today, signed in, until its data is on the page.
  step = "first load";
  await page.goto(base + "/today");
  await overdue.getByText("Send the spring invoice").waitFor();
  const toData = await page.evaluate(() => {
    const mark = performance.getEntriesByName("qv:today-data")[0];
    return mark ? mark.startTime : null;
  });
  assert.ok(toData !== null, "the Today page never marked its data as shown");
  await picture(page, "today");

  // Approve by keyboard: the decision reaches the gateway and the item says so.
  step = "approve";
  const approve = page.getByRole("button", { name: "Approve: Run the nightly backup script" });
  await approve.focus();
  await page.keyboard.press("Enter");
  const approvals = page.getByRole("region", { name: "Waiting for your approval" });
  await approvals.getByRole("status").filter({ hasText: "Approved" }).waitFor();
  // Once the list is refreshed the decided item is still said, and asks nothing any more.
  await page.getByRole("region", { name: "What happened" }).getByText("Approval request resolved").first().waitFor();
  assert.equal(await approve.count(), 0, "the approved item still offers Approve");
  const decided = await ok(base, "GET", "/api/approvals?status=approved", token);
  assert.ok(decided.some((a) => a.id === approval.id), "the approval is not approved on the gateway");

  // The feed is live: what happens on the gateway shows up without a reload.
  step = "live feed";
  await ok(base, "POST", "/api/tasks", token, { title: "Call the print shop", entity_id: entityId });
  await page.getByRole("region", { name: "What happened" }).getByText("Call the print shop").waitFor();

  // Entities: through the navigation, create one and see it in the list (and on the gateway).
  step = "entities";
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Entities" }).click();
  await page.waitForURL(base + "/entities");
  const list = page.getByRole("list", { name: "Entities" });
  await list.getByText("Garden Studio").waitFor();
  await page.getByLabel("Name").fill("Harbor Books");
  await page.getByLabel("What it is").fill("A small bookshop by the harbour");
  const create = page.getByRole("button", { name: "Create entity" });

  // A refusal and a lost connection are said in words, and what was typed stays in the form.
  step = "entity refused";
  allowed.push([step, "/api/entities", 422]);
  await page.route("**/api/entities", (route) =>
    route.fulfill({ status: 422, contentType: "text/plain", body: "name: too long" }),
  );
  await create.click();
  await page.getByRole("alert").filter({ hasText: "Some of what was sent is not valid: name: too long" }).waitFor();
  assert.equal(await page.getByLabel("Name").inputValue(), "Harbor Books");
  await page.unroute("**/api/entities");
  step = "entity unreachable";
  allowed.push([step, "/api/entities", "ERR_FAILED"]);
  await page.route("**/api/entities", (route) => route.abort("failed"));
  await create.click();
  await page.getByRole("alert").filter({ hasText: "Cannot reach the gateway" }).waitFor();
  assert.equal(await page.getByLabel("What it is").inputValue(), "A small bookshop by the harbour");
  await page.unroute("**/api/entities");

  step = "entity created";
  await create.click();
  await list.getByText("Harbor Books").waitFor();
  assert.equal(await page.getByLabel("Name").inputValue(), "");
  const entities = await ok(base, "GET", "/api/entities", token);
  assert.ok(entities.items.some((e) => e.name === "Harbor Books"), "the new entity is not on the gateway");

  // Tasks: filters that the address keeps, paging, create, edit, snooze, cancel and requeue.
  step = "tasks";
  const nav = page.getByRole("navigation", { name: "Main" });
  await nav.getByRole("link", { name: "Tasks" }).click();
  await page.waitForURL(base + "/tasks");
  const tasks = page.getByRole("list", { name: "Tasks" });
  const taskPager = page.getByRole("navigation", { name: "Pages of tasks" });
  await taskPager.getByText(/^1–50 of \d+$/).waitFor();
  await taskPager.getByRole("button", { name: "Next" }).click();
  await taskPager.getByText(/^51–100 of \d+$/).waitFor();
  assert.equal(await tasks.getByText("Send the spring invoice").count(), 0, "the second page shows the first task");

  const filters = page.getByRole("form", { name: "Filter tasks" });
  await filters.getByLabel("Kind").fill("reminder");
  await filters.getByLabel("Kind").press("Enter");
  await tasks.getByText("Reminder: water the seedlings").waitFor();
  await page.waitForURL(/\/tasks\?kind=reminder$/);
  assert.equal(await tasks.getByRole("listitem").count(), 1, "the kind filter let other tasks through");
  await filters.getByLabel("Kind").fill("");
  await filters.getByLabel("Kind").press("Enter");
  await filters.getByLabel("Entity").selectOption({ label: "Garden Studio" });
  await tasks.getByText("Call the print shop").waitFor();
  assert.equal(await tasks.getByText(/^Filler task/).count(), 0, "the entity filter shows tasks of no entity");
  // A reload keeps the filter.
  await page.reload();
  await tasks.getByText("Call the print shop").waitFor();
  assert.equal(await filters.getByLabel("Entity").inputValue(), entityId);

  const newTask = page.getByRole("form", { name: "New task" });
  await newTask.getByLabel("Title").fill("Order new seed trays");
  await newTask.getByLabel("For entity").selectOption({ label: "Garden Studio" });
  await newTask.getByLabel("Priority").selectOption("high");
  await newTask.getByRole("button", { name: "Create task" }).click();
  await tasks.getByText("Order new seed trays").waitFor();
  const filed = (await ok(base, "GET", `/api/tasks?entity_id=${entityId}&limit=200`, token)).items.find(
    (t) => t.title === "Order new seed trays",
  );
  assert.ok(filed && filed.priority === "high", `the new task is not on the gateway as made: ${JSON.stringify(filed)}`);

  // Edit: a lost connection keeps what was typed, then the change is saved.
  step = "task edit";
  allowed.push([step, `/api/tasks/${filed.id}`, "ERR_FAILED"]);
  await tasks.getByRole("button", { name: "Edit: Order new seed trays" }).click();
  const editForm = page.getByRole("form", { name: "Edit Order new seed trays" });
  await editForm.getByLabel("Result or notes").fill("Asked the garden centre for forty trays");
  await page.route(`**/api/tasks/${filed.id}`, (route) => route.abort("failed"));
  await editForm.getByRole("button", { name: "Save" }).click();
  await editForm.getByRole("alert").filter({ hasText: "Could not save the task. Cannot reach the gateway" }).waitFor();
  assert.equal(await editForm.getByLabel("Result or notes").inputValue(), "Asked the garden centre for forty trays");
  await page.unroute(`**/api/tasks/${filed.id}`);
  await editForm.getByLabel("Status").selectOption("in-progress");
  await editForm.getByRole("button", { name: "Save" }).click();
  await tasks.getByText("Asked the garden centre for forty trays").waitFor();
  const edited = await ok(base, "GET", `/api/tasks/${filed.id}`, token);
  assert.equal(edited.result, "Asked the garden centre for forty trays");
  assert.equal(edited.status, "in-progress");

  // Snooze moves the due date a day later; a refusal is said in words on the item.
  step = "task snooze";
  allowed.push([step, "/snooze", 409]);
  await page.route("**/api/tasks/*/snooze", (route) =>
    route.fulfill({ status: 409, contentType: "text/plain", body: "the task is already finished" }),
  );
  const invoiceSnooze = tasks.getByRole("button", { name: "Snooze a day: Send the spring invoice" });
  await invoiceSnooze.click();
  await tasks
    .getByRole("alert")
    .filter({ hasText: "This conflicts with something that already exists: the task is already finished" })
    .waitFor();
  await page.unroute("**/api/tasks/*/snooze");
  const invoice = (await ok(base, "GET", `/api/tasks?entity_id=${entityId}&limit=200`, token)).items.find(
    (t) => t.title === "Send the spring invoice",
  );
  await invoiceSnooze.click();
  await eventually("the task snoozed a day on the gateway", async () => {
    const snoozed = await ok(base, "GET", `/api/tasks/${invoice.id}`, token);
    return Date.parse(snoozed.due_at) > Date.now() + 23 * 3600 * 1000;
  });

  step = "task cancel and requeue";
  const print = (await ok(base, "GET", `/api/tasks?entity_id=${entityId}&limit=200`, token)).items.find(
    (t) => t.title === "Call the print shop",
  );
  await tasks.getByRole("button", { name: "Cancel: Call the print shop" }).click();
  await tasks.getByRole("button", { name: "Yes, cancel it" }).click();
  await tasks.getByRole("button", { name: "Requeue: Call the print shop" }).click();
  await tasks.getByRole("button", { name: "Cancel: Call the print shop" }).waitFor();
  assert.notEqual((await ok(base, "GET", `/api/tasks/${print.id}`, token)).status, "cancelled");
  await picture(page, "tasks");

  // Missions: create one with its definition of done, then its own page.
  step = "missions";
  await nav.getByRole("link", { name: "Missions" }).click();
  await page.waitForURL(base + "/missions");
  const newMission = page.getByRole("form", { name: "New mission" });
  await newMission.getByLabel("For entity").selectOption({ label: "Garden Studio" });
  await newMission.getByLabel("Mission title").fill("Spring opening");
  await newMission.getByLabel("Definition of done").fill("The shop opens on the first of April with the new stock");
  await newMission.getByRole("button", { name: "Create mission" }).click();
  await page.getByRole("heading", { name: "Spring opening", level: 1 }).waitFor();
  const missionId = decodeURIComponent(new URL(page.url()).pathname.split("/").pop());
  const dod = page.getByRole("region", { name: "Definition of done" });
  await dod.getByText("The shop opens on the first of April with the new stock").waitFor();
  await dod.locator("strong", { hasText: "Not started" }).waitFor();
  const engine = page.getByRole("region", { name: "Engine" });
  await engine.getByText("Not attached").waitFor();
  step = "beat without an engine";
  allowed.push([step, "/engine/beat-now", 404]);
  await engine.getByRole("button", { name: "Beat now" }).click();
  await engine.getByRole("alert").filter({ hasText: "The engine is not attached to this mission" }).waitFor();
  step = "mission report";
  const report = page.getByRole("region", { name: "Report" });
  await report.getByRole("button", { name: "Show the report" }).click();
  await report.locator("pre").filter({ hasText: "Spring opening" }).waitFor();
  await picture(page, "mission");
  await page.getByRole("link", { name: "All missions" }).click();
  const missions = page.getByRole("list", { name: "Missions" });
  await missions.getByRole("link", { name: "Spring opening" }).waitFor();
  await page.getByRole("group", { name: "Filter missions" }).getByLabel("Status").selectOption("completed");
  await page.getByText("No mission matches.").waitFor();
  const mission = await ok(base, "GET", `/api/missions/${missionId}`, token);
  assert.equal(mission.loop_config?.definitionOfDone, "The shop opens on the first of April with the new stock");
  // Made in the page, it says so: who made it and from where.
  assert.equal(mission.created_by, "user");
  assert.equal(mission.source, "entity-ui");

  // One entity's page: profile and readiness, its tasks and missions, connections, check-ins and runs.
  step = "entity page";
  await ok(base, "POST", `/api/entities/${entityId}/connections`, token, {
    kind: "website",
    provider: "self-hosted",
    label: "Shop website",
  });
  await ok(base, "POST", `/api/entities/${entityId}/agent-runs`, token, {
    kind: "claude",
    prompt: "List the seed suppliers",
    createTask: false,
  });
  await nav.getByRole("link", { name: "Entities" }).click();
  await page.getByRole("list", { name: "Entities" }).getByRole("link", { name: "Garden Studio" }).click();
  await page.waitForURL(`${base}/entities/${entityId}`);
  await page.getByRole("heading", { name: "Garden Studio", level: 1 }).waitFor();
  await page.getByRole("region", { name: "Readiness" }).getByText("Next question:").waitFor();
  await page.getByRole("list", { name: "Entity tasks" }).getByText("Order new seed trays").waitFor();
  await page.getByRole("list", { name: "Entity missions" }).getByRole("link", { name: "Spring opening" }).waitFor();
  await page.getByRole("list", { name: "Connections" }).getByText("Shop website").waitFor();
  const runs = page.getByRole("list", { name: "Agent runs" });
  await runs.getByText("claude agent run").waitFor();
  await runs.getByRole("button", { name: "Show output" }).first().click();
  await picture(page, "entity-run");
  await runs.getByText(/^Ran in /).waitFor();
  await runs.getByText("was not found on PATH").first().waitFor();
  await picture(page, "entity");
  // A section that fails says so in words while the others stand.
  step = "entity page, connections fail";
  allowed.push([step, "/connections", 500]);
  await page.route("**/api/entities/*/connections", (route) => route.fulfill({ status: 500, body: "" }));
  await page.reload();
  await page
    .getByRole("region", { name: "Connections" })
    .getByRole("alert")
    .filter({ hasText: "Could not load its connections. The gateway hit an error while doing this." })
    .waitFor();
  await page.getByRole("list", { name: "Entity tasks" }).getByText("Order new seed trays").waitFor();
  await page.unroute("**/api/entities/*/connections");

  // Captures: a page of them at a time; filed under a chosen entity, filed where its text points,
  // made into a task, dismissed; a failed request leaves the capture waiting.
  step = "captures";
  const shop = await ok(base, "POST", "/api/entities", token, { name: "Seed Shop", setup: { primaryDomain: "seedshop.example" } });
  for (let i = 0; i < 21; i++) await ok(base, "POST", "/api/captures", token, { raw_text: `Loose note ${i}` });
  await ok(base, "POST", "/api/captures", token, { raw_text: "The order page at https://seedshop.example/orders is slow" });
  await nav.getByRole("link", { name: "Captures" }).click();
  await page.waitForURL(base + "/captures");
  const captures = page.getByRole("list", { name: "Captures" });
  const capturePager = page.getByRole("navigation", { name: "Pages of captures" });
  // Earlier steps may have left captures of their own: the count is the gateway's.
  const rawTotal = (await ok(base, "GET", "/api/captures?status=raw&filed=false&limit=1", token)).total;
  assert.ok(rawTotal >= 22 && rawTotal <= 40, `unexpected number of captures to review: ${rawTotal}`);
  await capturePager.getByText(`1–20 of ${rawTotal}`).waitFor();
  await captures.getByText("Perhaps Seed Shop: Text references “seedshop.example”, a domain for this entity.").waitFor();
  await capturePager.getByRole("button", { name: "Next" }).click();
  await capturePager.getByText(`21–${rawTotal} of ${rawTotal}`).waitFor();
  await captures.getByText("Loose note 0", { exact: true }).waitFor();
  await capturePager.getByRole("button", { name: "Previous" }).click();
  await capturePager.getByText(`1–20 of ${rawTotal}`).waitFor();
  const captureNotice = page.getByRole("region", { name: "Captured" }).getByRole("status");

  // Filing takes a capture out of "To review" into "Filed".
  const orders = captures.getByRole("listitem", { name: /^The order page/ });
  await orders.getByRole("button", { name: "Find its entity" }).click();
  await captureNotice.filter({ hasText: "Filed under Seed Shop." }).waitFor();
  await orders.waitFor({ state: "detached" });
  const note20 = captures.getByRole("listitem", { name: "Loose note 20" });
  await note20.getByLabel("File under: Loose note 20").selectOption({ label: "Garden Studio" });
  await note20.getByRole("button", { name: "File" }).click();
  await captureNotice.filter({ hasText: "Filed under Garden Studio." }).waitFor();
  await note20.waitFor({ state: "detached" });
  await page.getByRole("combobox", { name: "Show" }).selectOption({ label: "Filed" });
  await note20.getByText("· Garden Studio").waitFor();
  await orders.waitFor();
  const capturesNow = (await ok(base, "GET", "/api/captures?limit=200", token)).items;
  const byText = (t) => capturesNow.find((c) => c.raw_text === t);
  assert.equal(byText("The order page at https://seedshop.example/orders is slow").entity_id, shop.id ?? shop.entity?.id);
  assert.equal(byText("Loose note 20").entity_id, entityId);

  await note20.getByRole("button", { name: "Make a task" }).click();
  const promoteForm = note20.getByRole("form", { name: "Make a task of: Loose note 20" });
  await promoteForm.getByLabel("Task title").fill("Buy garden twine");
  await promoteForm.getByRole("button", { name: "Make the task" }).click();
  await captureNotice.filter({ hasText: "Task made: Buy garden twine." }).waitFor();
  await note20.waitFor({ state: "detached" });
  await page.getByRole("combobox", { name: "Show" }).selectOption({ label: "To review" });
  const twine = (await ok(base, "GET", `/api/tasks?entity_id=${entityId}&limit=200`, token)).items.find((t) => t.title === "Buy garden twine");
  assert.ok(twine, "the capture's task is not in the task list");

  allowed.push([step, "/dismiss", "ERR_FAILED"]);
  const note19 = captures.getByRole("listitem", { name: "Loose note 19" });
  await page.route("**/api/captures/*/dismiss", (route) => route.abort("failed"));
  await note19.getByRole("button", { name: "Dismiss" }).click();
  await note19.getByRole("alert").filter({ hasText: "That did not work. Cannot reach the gateway" }).waitFor();
  await page.unroute("**/api/captures/*/dismiss");
  await note19.getByRole("button", { name: "Dismiss" }).click();
  await captureNotice.filter({ hasText: "Dismissed." }).waitFor();
  await note19.waitFor({ state: "detached" });
  await page.getByRole("combobox", { name: "Show" }).selectOption({ label: "Dismissed" });
  await captures.getByRole("listitem", { name: "Loose note 19" }).waitFor();

  await page.getByLabel("Note", { exact: true }).fill("Ask about frost cloth");
  await page.getByRole("button", { name: "Keep it" }).click();
  await page.getByRole("combobox", { name: "Show" }).selectOption({ label: "To review" });
  await captures.getByRole("listitem", { name: "Ask about frost cloth" }).waitFor();
  // The filter's own reload can show the note before the page has the answer to its POST.
  await eventually("the note field emptied once the note was kept", async () =>
    (await page.getByLabel("Note", { exact: true }).inputValue()) === "");
  await picture(page, "captures");

  // Phone width: the navigation folds behind a menu button that works by keyboard.
  step = "phone width";
  await page.setViewportSize({ width: 375, height: 740 });
  const todayLink = page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Today" });
  assert.equal(await todayLink.isVisible(), false, "the navigation should be folded at phone width");
  const menu = page.getByRole("button", { name: "Menu" });
  await menu.focus();
  await page.keyboard.press("Enter");
  await todayLink.waitFor({ state: "visible" });
  assert.equal(await menu.getAttribute("aria-expanded"), "true");
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow} px wider than a phone screen`);
  await picture(page, "entities-phone");
  for (const path of ["/tasks", "/captures", "/directors", "/directors/operations", "/heartbeats", "/missions", `/missions/${missionId}`, `/entities/${entityId}`, "/chat", "/vault", "/settings"]) {
    await page.goto(base + path);
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    await settled(page);
    const wider = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wider <= 0, `${path} is ${wider} px wider than a phone screen`);
  }
  await menu.click();

  // Sign out: back to sign-in, the session ended on the gateway, and a visit stays signed out.
  step = "sign out";
  const sessionToken = await page.evaluate(() => localStorage.getItem("qv.session"));
  assert.ok(sessionToken, "no session kept after sign-in");
  await page.getByRole("button", { name: "Sign out", exact: true }).click();
  await page.getByRole("heading", { name: "Sign in to Quorvessan" }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("qv.session")), null);
  const after = await call(base, "GET", "/api/auth/me", sessionToken);
  assert.equal(after.status, 401, "the session still works after signing out");
  step = "visit after sign-out";
  await page.goto(base + "/today");
  await page.waitForURL(/\/signin\?next=%2Ftoday$/);

  // A kept session the gateway no longer knows goes back to sign-in and says why.
  step = "ended session";
  allowed.push([step, "/api/", 401]);
  await page.evaluate((t) => localStorage.setItem("qv.session", t), sessionToken);
  await page.goto(base + "/today");
  await page.getByRole("status").filter({ hasText: "Your session has ended. Sign in again." }).waitFor();
  await page.waitForURL(/\/signin\?next=%2Ftoday$/);
  assert.equal(await page.evaluate(() => localStorage.getItem("qv.session")), null);
  // The page's other requests with the ended session are refused too: they belong to this step.
  await settled(page);

  // Signing in goes on to where the visit was headed, but only ever to a page of this app.
  step = "sign in with a foreign next";
  await page.goto(`${base}/signin?next=${encodeURIComponent("//example.com/today")}`);
  await page.getByLabel("User name").fill(USER);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(base + "/today");
  await page.getByRole("region", { name: "Reminders" }).getByText("Reminder: water the seedlings").waitFor();

  // Passkeys, at the address `start --open` opens: one made with the browser's virtual authenticator
  // signs in after signing out. At the IP address the page says where passkeys work.
  step = "passkey";
  await page.setViewportSize({ width: 1200, height: 900 });
  const cdp = await context.newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: {
      protocol: "ctap2",
      transport: "internal",
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
    },
  });
  await page.goto(base + "/settings");
  await page.getByText("Passkeys work only at a named address").waitFor();
  assert.equal(await page.getByRole("button", { name: "Add a passkey" }).isDisabled(), true);
  const named = `http://localhost:${gateway.port}`;
  gatewayOrigins.add(named);
  await page.goto(named + "/signin");
  await page.getByLabel("User name").fill(USER);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(named + "/today");
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Add a passkey" }).click();
  await page.getByRole("status").filter({ hasText: "Passkey added." }).waitFor();
  await page.getByRole("list", { name: "Your passkeys" }).getByRole("listitem").first().waitFor();
  await picture(page, "passkeys");
  await page.getByRole("button", { name: "Sign out", exact: true }).click();
  await page.getByRole("heading", { name: "Sign in to Quorvessan" }).waitFor();
  await page.getByLabel("User name").fill(USER);
  await page.getByRole("button", { name: "Sign in with a passkey" }).click();
  await page.waitForURL(named + "/today");
  const passkeySession = await page.evaluate(() => localStorage.getItem("qv.session"));
  assert.equal((await call(named, "GET", "/api/auth/me", passkeySession)).json?.username, USER);

  // The vault: set up, a login with a one-time code secret, the code as the standard computes it,
  // then lock and unlock (a wrong password said in words).
  step = "vault";
  const VAULT_PASSWORD = "Copper-Kettle-Orchard-58";
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Vault" }).click();
  await page.getByLabel("Master password", { exact: true }).fill(VAULT_PASSWORD);
  await page.getByLabel("Master password again").fill(VAULT_PASSWORD);
  await page.getByRole("button", { name: "Set up the vault" }).click();
  await page.locator("code.recovery").waitFor();
  await page.getByRole("button", { name: "I have kept it: continue" }).click();
  const vaultForm = page.getByRole("form", { name: "New login" });
  await vaultForm.getByLabel("Name", { exact: true }).fill("Seed shop");
  await vaultForm.getByLabel("One-time code secret").fill("JBSWY3DPEHPK3PXP");
  await vaultForm.getByRole("button", { name: "Add to the vault" }).click();
  const vaultItems = page.getByRole("list", { name: "Vault items" });
  await vaultItems.getByRole("button", { name: "One-time code for Seed shop" }).click();
  const shownCode = await vaultItems.locator("code.otp").textContent();
  const now = Math.floor(Date.now() / 1000);
  const expected = [now - 30, now, now + 30].map((t) => totp("JBSWY3DPEHPK3PXP", t));
  assert.ok(expected.includes(shownCode), `one-time code ${shownCode} is none of ${expected}`);
  await picture(page, "vault");
  await page.getByRole("button", { name: "Lock the vault" }).click();
  step = "vault unlock";
  allowed.push([step, "/api/vault/unlock", 401]);
  const unlockForm = page.getByRole("form", { name: "Unlock the vault" });
  await unlockForm.getByLabel("Master password").fill("not-the-master-password");
  await unlockForm.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByRole("alert").filter({ hasText: "Could not unlock the vault. That is not the master password." }).waitFor();
  await unlockForm.getByLabel("Master password").fill(VAULT_PASSWORD);
  await unlockForm.getByRole("button", { name: "Unlock", exact: true }).click();
  await vaultItems.getByText("Seed shop").waitFor();

  // Chat, on a second gateway whose model is the fake above: the answer shows as it streams, and the
  // task its tool call made is in the answer and in the task list.
  step = "chat";
  model = await startFakeModel();
  let release;
  const held = new Promise((r) => (release = r));
  model.script.push({
    events: [textEvent("On it. "), toolEvent("call_1", "create_task", { title: "Order compost" }), finishEvent("tool_calls")],
    holdAfterFirst: held,
  });
  model.script.push({ events: [textEvent("Added "), textEvent("to your list."), finishEvent("stop")] });
  const chatConfig = join(chatHome, "chat.toml");
  writeFileSync(
    chatConfig,
    `[llm]\nprovider = "chatlab"\n\n[llm.providers.chatlab]\nbase_url = "${model.base}/v1"\napi_key_env = "QV_TEST_CHAT_KEY"\n`,
  );
  chatGateway = await startGateway(chatHome, ["--config", chatConfig], { QV_TEST_CHAT_KEY: "sk-chat-test" });
  const chatBase = `http://127.0.0.1:${chatGateway.port}`;
  gatewayOrigins.add(chatBase);
  const chatLocal = await ok(chatBase, "POST", "/api/auth/local-session", token);
  await ok(chatBase, "POST", "/api/auth/claim", chatLocal.token, { username: USER, password: PASSWORD });
  // An entity of this gateway, and a check-in on it due every second, so that it has reported by the
  // time its page is looked at.
  const desk = await ok(chatBase, "POST", "/api/entities", token, { name: "Home Desk" });
  const deskId = desk.id ?? desk.entity?.id;
  await ok(chatBase, "POST", "/api/heartbeats", token, { name: "Desk pulse", targetKind: "entity", targetId: deskId, directorId: "operations", cadenceSecs: 1 });
  await page.goto(chatBase + "/signin");
  await page.getByLabel("User name").fill(USER);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(chatBase + "/today");
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Chat" }).click();
  await page.waitForURL(chatBase + "/chat");
  await page.getByRole("textbox", { name: "Message" }).fill("remind me to order compost");
  await page.getByRole("textbox", { name: "Message" }).press("Enter");
  const conversation = page.getByRole("list", { name: "Conversation" });
  // The first words are on the page while the model still holds the rest.
  await conversation.getByText("On it.").waitFor();
  assert.equal(await page.getByRole("button", { name: "Answering…" }).count(), 1, "the answer was not still streaming");
  release();
  await conversation.getByText("Added to your list.").waitFor();
  await conversation.getByRole("list", { name: "What it did" }).getByText("Order compost").waitFor();
  assert.equal(await page.getByRole("textbox", { name: "Message" }).inputValue(), "");
  assert.equal(model.requests.length, 2, "the conversation did not go model, tool, model");
  assert.ok(model.requests[0].messages.some((m) => m.content === "remind me to order compost"));
  await picture(page, "chat");
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Tasks" }).click();
  await page.getByRole("list", { name: "Tasks" }).getByText("Order compost").waitFor();

  // A message the gateway cannot take comes back to the box, with the reason in words.
  step = "chat refused";
  allowed.push([step, "/api/capture/chat/stream", 503]);
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Chat" }).click();
  await page.route("**/api/capture/chat/stream", (route) => route.fulfill({ status: 503, body: "" }));
  await page.getByRole("textbox", { name: "Message" }).fill("what is due this week?");
  await page.getByRole("button", { name: "Send" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: "Could not send the message. This is not available on the gateway right now." })
    .waitFor();
  assert.equal(await page.getByRole("textbox", { name: "Message" }).inputValue(), "what is due this week?");
  await page.unroute("**/api/capture/chat/stream");

  // A run on this computer that the chat asked for is approved under the answer that asked; a
  // decision the gateway fails to take is said in words and can be made again.
  step = "chat approval";
  const instruction = "Move the PDFs on the Desktop into Documents/Invoices";
  model.script.push({
    events: [toolEvent("call_2", "run_on_computer", { instruction, kind: "files", entity_id: deskId }), finishEvent("tool_calls")],
  });
  model.script.push({ events: [textEvent("Queued: it waits for your approval."), finishEvent("stop")] });
  await page.getByRole("textbox", { name: "Message" }).fill("file my invoices on the desktop");
  await page.getByRole("textbox", { name: "Message" }).press("Enter");
  await conversation.getByText("Queued: it waits for your approval.").waitFor();
  const effect = conversation.getByRole("list", { name: "What it did" }).getByRole("listitem").filter({ hasText: instruction });
  allowed.push([step, "/api/approvals/", 500]);
  await page.route("**/api/approvals/*", (route) => route.fulfill({ status: 500, body: "the approval store is busy" }));
  await effect.getByRole("button", { name: /^Approve: / }).click();
  await effect.getByRole("alert").filter({ hasText: "The gateway hit an error while doing this: the approval store is busy" }).waitFor();
  await page.unroute("**/api/approvals/*");
  await effect.getByRole("button", { name: /^Approve: / }).click();
  await effect.getByRole("status").filter({ hasText: "Approved" }).waitFor();
  assert.equal(await effect.getByRole("button").count(), 0, "the decision buttons stayed after approving");
  const approved = await ok(chatBase, "GET", "/api/approvals?status=approved", token);
  assert.ok(approved.some((a) => a.action === "run_on_computer" && a.detail === instruction), JSON.stringify(approved));
  await picture(page, "chat-approval");

  // Directors: the lesson a correction in the chat taught shows on its director's page, where it can
  // be forgotten; the director's check-ins switch on and off. Check-ins: add, pause, their results
  // (the beat made at the chat's start has fired by now), delete.
  step = "directors";
  model.script.push({
    events: [toolEvent("call_3", "record_lesson", { lesson: "Never email clients on Sundays", source: "correction", severity: "hard" }), finishEvent("tool_calls")],
  });
  model.script.push({ events: [textEvent("Noted for next time."), finishEvent("stop")] });
  await page.getByRole("textbox", { name: "Message" }).fill("stop emailing clients on Sundays");
  await page.getByRole("textbox", { name: "Message" }).press("Enter");
  await conversation.getByText("Noted for next time.").waitFor();
  const ops = (await ok(chatBase, "GET", "/api/directors", token)).find((d) => d.id === "operations");
  assert.ok(ops, "no operations director");
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Directors" }).click();
  await page.getByRole("list", { name: "Directors" }).getByRole("link", { name: ops.name }).click();
  await page.waitForURL(`${chatBase}/directors/operations`);
  const lessons = page.getByRole("list", { name: "Lessons" });
  await lessons.getByText("Never email clients on Sundays").waitFor();
  await lessons.getByText(/^Correction · a rule · everywhere · /).waitFor();
  // The switch is the director's taking up of tasks; its check-ins run on their own switches.
  const TAKES = "It takes up open tasks on its rounds.";
  const TAKES_NONE = "It takes up no tasks now; its check-ins below still run as each one is set.";
  const switchBeats = page.getByRole("button", { name: ops.heartbeatEnabled ? "Stop it taking up tasks" : "Let it take up tasks" });
  await switchBeats.click();
  await page.getByRole("status").filter({ hasText: ops.heartbeatEnabled ? TAKES_NONE : TAKES }).waitFor();
  const opsAfter = (await ok(chatBase, "GET", "/api/directors", token)).find((d) => d.id === "operations");
  assert.equal(opsAfter.heartbeatEnabled, !ops.heartbeatEnabled);
  await page.getByRole("button", { name: ops.heartbeatEnabled ? "Let it take up tasks" : "Stop it taking up tasks" }).click();
  await page.getByRole("status").filter({ hasText: ops.heartbeatEnabled ? TAKES : TAKES_NONE }).waitFor();
  await page.getByRole("list", { name: "Check-ins" }).getByRole("listitem", { name: "Desk pulse" }).waitFor();
  allowed.push([step, "/lessons/", 500]);
  await page.route("**/api/directors/*/lessons/*", (route) => route.fulfill({ status: 500, body: "" }));
  await lessons.getByRole("button", { name: "Forget: Never email clients on Sundays" }).click();
  await lessons.getByRole("button", { name: "Yes, forget it" }).click();
  await lessons.getByRole("alert").filter({ hasText: "Could not forget the lesson. The gateway hit an error while doing this." }).waitFor();
  await page.unroute("**/api/directors/*/lessons/*");
  await lessons.getByRole("button", { name: "Forget: Never email clients on Sundays" }).click();
  await lessons.getByRole("button", { name: "Yes, forget it" }).click();
  await page.getByText("It has learned no lessons yet.").waitFor();
  assert.deepEqual(await ok(chatBase, "GET", "/api/directors/operations/lessons", token), []);
  await picture(page, "director");

  step = "check-ins";
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Check-ins" }).click();
  const newBeat = page.getByRole("form", { name: "New check-in" });
  await newBeat.getByLabel("Name").fill("Weekly stock count");
  await newBeat.getByLabel("On entity").selectOption({ label: "Home Desk" });
  await newBeat.getByLabel("Led by").selectOption({ label: ops.name });
  await newBeat.getByLabel("Hours apart").fill("168");
  await newBeat.getByRole("button", { name: "Add check-in" }).click();
  const beatList = page.getByRole("list", { name: "Check-ins" });
  const stock = beatList.getByRole("listitem", { name: "Weekly stock count" });
  await stock.getByText(/^On · Home Desk · every 168 h/).waitFor();
  await stock.getByRole("button", { name: "Pause" }).click();
  await stock.getByText(/^Off · Home Desk/).waitFor();
  const pulse = beatList.getByRole("listitem", { name: "Desk pulse" });
  // The ticker looks at due check-ins every 30 s: wait for the pulse's first report (one period, and
  // as long as a wait lasts), then open it.
  const pulseId = (await ok(chatBase, "GET", "/api/heartbeats", token)).find((b) => b.name === "Desk pulse").id;
  let pulseResults = [];
  for (let until = Date.now() + 30_000 + patience; pulseResults.length === 0; await new Promise((r) => setTimeout(r, 500))) {
    assert.ok(Date.now() < until, "the one-second check-in never reported");
    pulseResults = (await ok(chatBase, "GET", `/api/entities/${deskId}/heartbeat-results`, token)).filter((r) => r.heartbeat_id === pulseId);
  }
  await pulse.getByRole("button", { name: "Results" }).click();
  await pulse.getByRole("list", { name: "Results of Desk pulse" }).getByText(pulseResults[0].summary.trim().slice(0, 40)).first().waitFor();
  await picture(page, "check-ins");
  await stock.getByRole("button", { name: "Delete: Weekly stock count" }).click();
  await stock.getByRole("button", { name: "Yes, delete it" }).click();
  await stock.waitFor({ state: "detached" });
  const beatsLeft = await ok(chatBase, "GET", "/api/heartbeats", token);
  assert.ok(!beatsLeft.some((b) => b.name === "Weekly stock count"), "the deleted check-in is still there");

  // Model providers: the configured one answers its test and lists its models; one added here too.
  step = "model providers";
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Settings" }).click();
  const providers = page.getByRole("list", { name: "Model providers" });
  await providers.getByText("chatlab", { exact: true }).waitFor();
  await providers.getByRole("button", { name: "Test chatlab" }).click();
  await providers.getByRole("status").filter({ hasText: "It answers: 2 models." }).waitFor();
  await providers.getByRole("button", { name: "Models of chatlab" }).click();
  await providers.getByRole("list", { name: "Models of chatlab" }).getByText("chat-2").waitFor();
  await page.getByText("Add a model provider").click();
  const addProvider = page.getByRole("form", { name: "Add a model provider" });
  await addProvider.getByLabel("Provider name").fill("labtwo");
  await addProvider.getByLabel("Base URL").fill(`${model.base}/v1`);
  await addProvider.getByLabel("Variable that holds its key").fill("QV_TEST_CHAT_KEY");
  await addProvider.getByRole("button", { name: "Add provider" }).click();
  await providers.getByRole("button", { name: "Test labtwo" }).click();
  await providers.getByRole("status").filter({ hasText: "It answers: 2 models." }).waitFor();
  // Before any test, each provider names the key it would send: its own, never another's.
  await providers.getByRole("listitem").filter({ hasText: "labtwo" }).getByText("sends the key QV_TEST_CHAT_KEY (environment").waitFor();
  await addProvider.getByLabel("Provider name").fill("labthree");
  await addProvider.getByLabel("Base URL").fill(`${model.base}/v3`);
  await addProvider.getByLabel("Variable that holds its key").fill("");
  await addProvider.getByRole("button", { name: "Add provider" }).click();
  await providers
    .getByRole("listitem")
    .filter({ hasText: "labthree" })
    .getByText("sends no key: QUORVESSAN_PROVIDER_LABTHREE_API_KEY is not set yet")
    .waitFor();
  await picture(page, "providers");
  const stored = await ok(chatBase, "GET", "/api/llm/providers", token);
  assert.ok(stored.some((p) => p.name === "labtwo" && p.base_url === `${model.base}/v1`), JSON.stringify(stored));
  // The same name in other letters changes that provider: the gateway would only ever use the first.
  await addProvider.getByLabel("Provider name").fill("LabTwo");
  await addProvider.getByLabel("Base URL").fill(`${model.base}/v2`);
  await addProvider.getByLabel("Variable that holds its key").fill("QV_TEST_CHAT_KEY");
  await addProvider.getByRole("button", { name: "Add provider" }).click();
  await eventually("the provider changed in place", async () => {
    const now = await ok(chatBase, "GET", "/api/llm/providers", token);
    const named = now.filter((p) => p.name.toLowerCase() === "labtwo");
    return named.length === 1 && named[0].base_url === `${model.base}/v2` && named[0].name === "labtwo";
  });
  assert.equal((await ok(chatBase, "GET", "/api/llm/providers", token)).length, stored.length, "a second record was added");
  // A key that may not go over plain http to another machine is there but sent nowhere, and the line says so.
  await addProvider.getByLabel("Provider name").fill("labtwo");
  await addProvider.getByLabel("Base URL").fill("http://10.255.0.1/v1");
  await addProvider.getByRole("button", { name: "Add provider" }).click();
  await providers
    .getByRole("listitem")
    .filter({ hasText: "labtwo" })
    .getByText("sends no key: QV_TEST_CHAT_KEY is set (environment) but withheld, refusing to send an API key over plain http")
    .waitFor();

  // Settings: sessions, API keys (the new key shown once, and it works), devices, webhooks (the
  // signing secret shown once), each removable; a refused removal is said and the entry stays.
  step = "settings access";
  const userLogin = await ok(chatBase, "POST", "/api/auth/login", null, { username: USER, password: PASSWORD });
  const userToken = userLogin.token;
  await ok(chatBase, "POST", "/api/auth/devices", userToken, { label: "Kitchen tablet", platform: "android" });
  await page.goto(chatBase + "/settings");
  const devices = page.getByRole("list", { name: "Devices" });
  const tablet = devices.getByRole("listitem", { name: "Kitchen tablet" });
  await tablet.getByText(/^android · added /).waitFor();
  allowed.push([step, "/api/auth/devices/", 500]);
  await page.route("**/api/auth/devices/*", (route) => route.fulfill({ status: 500, body: "" }));
  await tablet.getByRole("button", { name: "Remove: Kitchen tablet" }).click();
  await tablet.getByRole("button", { name: "Yes, remove it" }).click();
  await tablet.getByRole("alert").filter({ hasText: "Could not remove it. The gateway hit an error while doing this." }).waitFor();
  await page.unroute("**/api/auth/devices/*");
  await tablet.getByRole("button", { name: "Remove: Kitchen tablet" }).click();
  await tablet.getByRole("button", { name: "Yes, remove it" }).click();
  await tablet.waitFor({ state: "detached" });
  assert.deepEqual(await ok(chatBase, "GET", "/api/auth/devices", userToken), []);

  const keysForm = page.getByRole("form", { name: "New API key" });
  await keysForm.getByLabel("Key name").fill("Backup script");
  await keysForm.getByRole("button", { name: "Make a key" }).click();
  const newKey = page.getByRole("textbox", { name: "The new API key." });
  await newKey.waitFor();
  const keyValue = await newKey.inputValue();
  assert.ok((await call(chatBase, "GET", "/api/auth/me", keyValue)).status === 200, "the new API key does not sign in");
  await page.getByRole("button", { name: "I have copied it" }).click();
  await newKey.waitFor({ state: "detached" });
  const keys = page.getByRole("list", { name: "API keys" });
  await keys.getByRole("button", { name: "Revoke: Backup script" }).click();
  await keys.getByRole("button", { name: "Yes, revoke it" }).click();
  await keys.getByRole("listitem", { name: "Backup script" }).waitFor({ state: "detached" });
  assert.equal((await call(chatBase, "GET", "/api/auth/me", keyValue)).status, 401, "the revoked key still signs in");

  const sessions = page.getByRole("list", { name: "Sessions" });
  await sessions.getByRole("listitem", { name: /\(this one\)$/ }).waitFor();
  const signOutButtons = sessions.getByRole("button", { name: /^End: / });
  await signOutButtons.first().waitFor();
  const before = await signOutButtons.count();
  await signOutButtons.first().click();
  await eventually("a session signed out", async () => (await signOutButtons.count()) === before - 1);
  await page.getByRole("list", { name: "Sessions" }).getByRole("listitem", { name: /\(this one\)$/ }).waitFor();

  // A webhook the gateway fails to add is said in words and what was typed stays; added, its
  // signing secret is shown once, and it can be deleted.
  const hookForm = page.getByRole("form", { name: "New webhook" });
  allowed.push([step, "/api/webhooks", 500]);
  allowed.push([step, "/api/webhooks", 400]);
  await hookForm.getByLabel("Address to post to").fill("http://127.0.0.1:9/hook");
  await hookForm.getByLabel("Events").fill("task_created, approval_request_created");
  await page.route("**/api/webhooks", (route) =>
    route.request().method() === "POST" ? route.fulfill({ status: 500, body: "" }) : route.fallback(),
  );
  await hookForm.getByRole("button", { name: "Add webhook" }).click();
  await hookForm.getByRole("alert").filter({ hasText: "Could not add the webhook. The gateway hit an error while doing this." }).waitFor();
  assert.equal(await hookForm.getByLabel("Address to post to").inputValue(), "http://127.0.0.1:9/hook");
  assert.equal(await hookForm.getByLabel("Events").inputValue(), "task_created, approval_request_created");
  await page.unroute("**/api/webhooks");
  // A receiver the delivery rules refuse is refused when it is added, with the reason.
  await hookForm.getByRole("button", { name: "Add webhook" }).click();
  await hookForm
    .getByRole("alert")
    .filter({ hasText: "This webhook would never be delivered: plain http reaches only the hosts named in QUORVESSAN_WORLD_WEBHOOK_HTTP_HOSTS" })
    .waitFor();
  await hookForm.getByLabel("Address to post to").fill("https://hooks.example/hook");
  await hookForm.getByRole("button", { name: "Add webhook" }).click();
  const hookSecret = page.getByRole("textbox", { name: "The webhook's signing secret." });
  await hookSecret.waitFor();
  assert.ok((await hookSecret.inputValue()).length >= 16, "no signing secret shown");
  const hooks = page.getByRole("list", { name: "Webhooks" });
  await hooks.getByText("https://hooks.example/hook").waitFor();
  await hooks.getByRole("button", { name: "Delete: https://hooks.example/hook" }).click();
  await hooks.getByRole("button", { name: "Yes, delete it" }).click();
  await page.getByRole("region", { name: "Webhooks" }).getByText("No webhooks.").waitFor();
  await picture(page, "settings-access");

  // A new device asks to sign in: approved here with the code it shows (a wrong code said in words),
  // after which its poll holds a session; a second request is refused.
  step = "device sign-in";
  const asked = await ok(chatBase, "POST", "/api/auth/approval/start", null, { username: USER, context: "Phone in the hall" });
  const refusedAsk = await ok(chatBase, "POST", "/api/auth/approval/start", null, { username: USER, context: "Unknown laptop" });
  await page.reload();
  const requests = page.getByRole("list", { name: "Sign-in requests" });
  const phone = requests.getByRole("listitem", { name: "Phone in the hall" });
  allowed.push([step, "/approve", 403]);
  const wrong = asked.code === "000000" ? "111111" : "000000";
  await phone.getByLabel("Code it shows").fill(wrong);
  await phone.getByRole("button", { name: "Approve" }).click();
  await phone.getByRole("alert").filter({ hasText: "Could not answer the request. That is not the code the new device shows." }).waitFor();
  await phone.getByLabel("Code it shows").fill(asked.code);
  await phone.getByLabel("Name it").fill("Hall phone");
  await phone.getByRole("button", { name: "Approve" }).click();
  await page.getByRole("status").filter({ hasText: "Approved: Phone in the hall is signed in." }).waitFor();
  await phone.waitFor({ state: "detached" });
  const polled = await ok(chatBase, "GET", `/api/auth/approval/${asked.requestId}`, null);
  assert.equal(polled.status, "approved", JSON.stringify(polled));
  await requests.getByRole("listitem", { name: "Unknown laptop" }).getByRole("button", { name: "Refuse" }).click();
  await page.getByRole("status").filter({ hasText: "Refused: Unknown laptop." }).waitFor();
  const refusedPoll = await ok(chatBase, "GET", `/api/auth/approval/${refusedAsk.requestId}`, null);
  assert.notEqual(refusedPoll.status, "approved", JSON.stringify(refusedPoll));
  await picture(page, "device-sign-in");

  // Agents and groups, an entity from a web page and by interview, one entity's files, workspace,
  // canvas and agent runs, and chat attachments, on a gateway of their own.
  await entityAndAgentSteps({
    page, ok, call, eventually, token, USER, PASSWORD, model, allowed, picture, startGateway, gatewayOrigins,
    setStep: (s) => (step = s),
  });

  assert.deepEqual(foreign, [], "the dashboard asked a host other than the gateway");
  assert.deepEqual(consoleErrors, [], "the browser's console showed errors");

  checkBundle();
  console.log(`dashboard first load: ${toData.toFixed(0)} ms from navigation to the Today page's data`);
}

await runTest(main, () => ({
  browser,
  gateways: { gateway, "chat gateway": chatGateway },
  servers: [model?.server],
  folders: [home, chatHome],
}));
