// The dashboard's shell, Today, the vault and sign-in in a real browser (Debian's chromium, headless,
// driven by playwright-core) against the real quorvessan-world binary on a loopback port, by
// keyboard where a person would use one, at a phone's width, with axe-core on every view changed.
//
//   QV_WORLD_BINARY=build/gateway/quorvessan-world node dashboard/tests/views.test.mjs
//
// Exits 77 (skipped) when something it needs is not on this machine.

import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  axeViolations,
  call,
  claimAndSignIn,
  eventually,
  launchBrowser,
  ok,
  picture,
  requirements,
  runTest,
  startGateway,
  token,
  watchPage,
} from "./harness.mjs";

const { chromiumPath, chromium } = requirements();

const USER = "operator";
const PASSWORD = "Quiet-Harbor-Lantern-93!";
const VAULT_PASSWORD = "Copper-Meadow-Violin-58?";
const home = mkdtempSync(join(tmpdir(), "qv-dashboard-views-"));
let gateway;
let browser;

const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return { id: a?.id ?? "", text: a?.textContent?.trim() ?? "", label: a?.getAttribute("aria-label") ?? "", tag: a?.tagName ?? "" };
  });

// Focus moves in an effect after the render, so it is waited for (at most the usual 15 s).
async function focusComes(page, what, check) {
  let last;
  await eventually(`${what} (focus is on ${JSON.stringify(last)})`, async () => check((last = await focused(page))));
}

async function noViolations(page, what, selector) {
  assert.deepEqual(await axeViolations(page, selector), [], `${what} breaks accessibility rules`);
}

// The skip link, the phone menu and the favicon.
async function shellSteps(page, base, watch) {
  watch.at("favicon");
  const icon = await fetch(base + "/favicon.svg");
  assert.equal(icon.status, 200);
  assert.match(icon.headers.get("content-type") ?? "", /^image\/svg\+xml/);
  assert.match(await icon.text(), /^<svg /);
  assert.equal(await page.locator('link[rel="icon"]').getAttribute("href"), "/favicon.svg");

  watch.at("skip link");
  await page.goto(base + "/today");
  await page.getByRole("heading", { name: "Today", level: 1 }).waitFor();
  await page.keyboard.press("Tab");
  assert.equal((await focused(page)).text, "Skip to content");
  await page.keyboard.press("Enter");
  assert.equal((await focused(page)).id, "main");
  assert.equal(page.url(), base + "/today");
  // The next Tab goes on inside the page, past the navigation.
  await page.keyboard.press("Tab");
  assert.ok(await page.evaluate(() => document.getElementById("main").contains(document.activeElement)), "Tab after the skip link left the content");

  watch.at("phone menu");
  await page.setViewportSize({ width: 390, height: 844 });
  const menu = page.getByRole("button", { name: "Menu" });
  await menu.focus();
  await page.keyboard.press("Enter");
  assert.equal(await menu.getAttribute("aria-expanded"), "true");
  const nav = page.getByRole("navigation", { name: "Main" });
  await nav.getByRole("link", { name: "Tasks" }).waitFor();
  await noViolations(page, "the open phone menu");
  await page.keyboard.press("Tab");
  assert.equal((await focused(page)).text, "Today");
  await page.keyboard.press("Escape");
  assert.equal(await menu.getAttribute("aria-expanded"), "false");
  assert.equal((await focused(page)).text, "Menu");
  assert.equal(await nav.isVisible(), false);
  await page.setViewportSize({ width: 1200, height: 900 });
}

// Today's words: approvals and the feed in a person's words, the streak of one day.
async function todayWordsSteps(page, base, watch) {
  watch.at("today words");
  const entities = await ok(base, "GET", "/api/entities?limit=1", token);
  const entityId = entities.items[0].id;
  await ok(base, "POST", "/api/approvals", token, { entityId, action: "run_on_computer" });
  await ok(base, "POST", "/api/approvals", token, { entityId, action: "send_email", detail: "decision=waiting reason=planner_unavailable" });
  const done = await ok(base, "POST", "/api/tasks", token, { title: "Water the ferns", entity_id: entityId });
  await ok(base, "PATCH", `/api/tasks/${done.id}`, token, { status: "completed" });
  await page.goto(base + "/today");
  const approvals = page.getByRole("region", { name: "Waiting for your approval" });
  await approvals.getByText("Run on computer", { exact: true }).waitFor();
  await approvals.getByText("Decision: waiting; reason: planner unavailable", { exact: true }).waitFor();
  await approvals.getByText(/^Send email · asked /).waitFor();
  assert.equal(await page.getByText(/run_on_computer|decision=|planner_unavailable/).count(), 0, "machine words are shown");
  await page.getByRole("region", { name: "Daily review" }).getByRole("definition").filter({ hasText: /^1 day$/ }).waitFor();
  await noViolations(page, "Today");
}

// Today's rows act in place, by keyboard: Done, Snooze a day, Open. The reminders are asked of the
// gateway by status, so an open one older than hundreds of fired ones still shows.
async function todayActSteps(page, base, watch) {
  watch.at("today acts");
  const entities = await ok(base, "GET", "/api/entities?limit=1", token);
  const entityId = entities.items[0].id;
  const yesterday = new Date(Date.now() - 30 * 3600_000).toISOString();
  const endOfToday = new Date();
  endOfToday.setHours(23, 59, 30, 0);
  const late = await ok(base, "POST", "/api/tasks", token, { title: "Pay the plumber", entity_id: entityId, due_at: yesterday });
  const soon = await ok(base, "POST", "/api/tasks", token, { title: "Call the vet", entity_id: entityId, due_at: endOfToday.toISOString() });
  const nextWeek = new Date(Date.now() + 7 * 86400_000).toISOString();
  await ok(base, "POST", "/api/tasks", token, {
    title: "Renew the passport",
    task_kind: "reminder",
    due_at: nextWeek,
    metadata: { due_at: nextWeek, reminder_fired: false },
  });
  // More fired reminders after it than one page holds.
  for (let i = 0; i < 205; i++) {
    const r = await ok(base, "POST", "/api/tasks", token, { title: `Stretch ${i}`, task_kind: "reminder", due_at: yesterday });
    await ok(base, "PATCH", `/api/tasks/${r.id}`, token, { status: "completed" });
  }

  const asked = [];
  const onRequest = (r) => r.url().includes("task_kind=reminder") && asked.push(new URL(r.url()).searchParams.get("status"));
  page.on("request", onRequest);
  await page.goto(base + "/today");
  const reminders = page.getByRole("region", { name: "Reminders" });
  await reminders.getByText("Renew the passport").waitFor();
  assert.equal(await reminders.getByText(/^Stretch /).count(), 0, "fired reminders are shown");
  // Asked again as the gateway tells of changes, each time by status.
  assert.deepEqual([...new Set(asked)].sort(), ["backlog", "in-progress", "queued"], "reminders are asked for without a status");
  page.off("request", onRequest);

  const due = page.getByRole("region", { name: "Overdue and due today" });
  const overdue = due.getByRole("list", { name: "Overdue tasks" });
  const todayList = due.getByRole("list", { name: "Tasks due today" });
  await overdue.getByText("Pay the plumber").waitFor();
  await todayList.getByText("Call the vet").waitFor();
  await noViolations(page, "Today with rows that act");

  // Done, by keyboard: the row says so in place and keeps focus; the task is completed.
  await due.getByRole("button", { name: "Done: Pay the plumber" }).focus();
  await page.keyboard.press("Enter");
  await overdue.getByRole("status").filter({ hasText: "Done" }).waitFor();
  await eventually("focus on the row done", () => page.evaluate(() => document.activeElement?.textContent?.includes("Pay the plumber")));
  assert.equal((await ok(base, "GET", `/api/tasks/${late.id}`, token)).status, "completed");

  // Snooze a day: due a day later, said in the row.
  const before = Date.parse(endOfToday.toISOString());
  await due.getByRole("button", { name: "Snooze a day: Call the vet" }).focus();
  await page.keyboard.press("Enter");
  await todayList.getByRole("status").filter({ hasText: /^Snoozed: due / }).waitFor();
  const moved = await ok(base, "GET", `/api/tasks/${soon.id}`, token);
  assert.equal(Date.parse(moved.due_at) - before, 24 * 3600_000, JSON.stringify(moved));
  await noViolations(page, "Today after acting on its rows");

  // A refused change is said in the row, and the row stays, also through the refresh that the change
  // behind the refusal (made elsewhere) brings. That refresh, which the gateway's word of the change
  // brings at once, waits until the row was pressed.
  watch.at("today acts, refused");
  watch.allow("/api/tasks/", 409);
  const third = await ok(base, "POST", "/api/tasks", token, { title: "Sweep the yard", entity_id: entityId, due_at: yesterday });
  await page.reload();
  await overdue.getByText("Sweep the yard").waitFor();
  let letFeedGo;
  const feedHeld = new Promise((r) => (letFeedGo = r));
  await page.route("**/api/daily-review*", async (route) => {
    await feedHeld;
    // One let go by the unroute below is answered already.
    await route.continue().catch(() => {});
  });
  await ok(base, "POST", `/api/tasks/${third.id}/cancel`, token);
  await due.getByRole("button", { name: "Snooze a day: Sweep the yard" }).click();
  const refusal = overdue.getByRole("alert").filter({ hasText: "That did not work. This conflicts with something that already exists" });
  await refusal.waitFor();
  const refreshed = page.waitForResponse((r) => r.url().includes("/api/daily-review"));
  letFeedGo();
  await page.unroute("**/api/daily-review*");
  await refreshed;
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.ok(await refusal.isVisible(), "the refused row went with the refresh");

  // Open goes to the task itself, above its entity's tasks; at a phone's width nothing runs off the side.
  watch.at("today open");
  await page.setViewportSize({ width: 390, height: 844 });
  const open = due.getByRole("link", { name: "Open in Tasks: Sweep the yard" });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390, "Today overflows a phone's width");
  await noViolations(page, "Today at a phone's width");
  const small = await page.evaluate(() =>
    [...document.querySelectorAll("main a, main button, main select, main input, main textarea, main summary")]
      .map((el) => ({ el, r: el.getBoundingClientRect() }))
      .filter(({ r }) => r.width > 0 && (r.width < 24 || r.height < 24))
      .map(({ el, r }) => `${el.tagName} "${el.getAttribute("aria-label") ?? el.textContent}" ${Math.round(r.width)}×${Math.round(r.height)}`),
  );
  assert.deepEqual(small, [], "controls on Today smaller than 24 px at a phone's width");
  await open.focus();
  await page.keyboard.press("Enter");
  // The tasks page writes the query back in its own order as it opens, so the address is matched by
  // its path and values, not its text.
  await page.waitForURL(
    (url) =>
      url.pathname === "/tasks" && url.searchParams.get("task") === third.id && url.searchParams.get("entity") === entityId,
  );
  const opened = page.getByRole("region", { name: "Sweep the yard" });
  await opened.getByRole("list", { name: "The task" }).getByText("Cancelled", { exact: true }).waitFor();
  await eventually("focus on the task opened", () => page.evaluate(() => document.activeElement?.id === "one-task-title"));
  await page.setViewportSize({ width: 1200, height: 900 });
}

// The vault's item: its details pass axe, a dismissed question gives focus back, the one-time code
// counts down, and the vault locked from elsewhere takes the page back to unlocking.
async function vaultSteps(page, base, watch) {
  watch.at("vault");
  await page.goto(base + "/vault");
  await page.getByLabel("Master password", { exact: true }).fill(VAULT_PASSWORD);
  await page.getByLabel("Master password again").fill(VAULT_PASSWORD);
  await page.getByRole("button", { name: "Set up the vault" }).click();
  await page.getByRole("button", { name: "I have kept it: continue" }).click();
  const session = await page.evaluate(() => localStorage.getItem("qv.session"));
  await ok(base, "POST", "/api/vault/items", session, {
    kind: "login",
    name: "Harbor Bank",
    secret: { username: "ines", password: "tide-42", totpSecret: "JBSWY3DPEHPK3PXP" },
  });
  await page.reload();
  const item = page.getByRole("list", { name: "Vault items" }).getByRole("listitem", { name: "Harbor Bank" });
  await item.getByRole("button", { name: "Open: Harbor Bank" }).click();
  await item.getByRole("term").filter({ hasText: "Password" }).waitFor();
  // The button waits disabled while the item is read, and takes the focus back once it is enabled.
  await focusComes(page, "focus back on the pressed button after Open", (f) => f.label === "Hide: Harbor Bank");
  await noViolations(page, "an opened vault item");

  // Keep and Escape both give focus back to the Delete button.
  const del = item.getByRole("button", { name: "Delete: Harbor Bank" });
  for (const dismiss of ["Keep", "Escape"]) {
    await del.focus();
    await page.keyboard.press("Enter");
    await focusComes(page, "focus on the question's Yes", (f) => f.text === "Yes, delete it");
    if (dismiss === "Keep") await item.getByRole("button", { name: "Keep" }).click();
    else await page.keyboard.press("Escape");
    await focusComes(page, `focus back on Delete after ${dismiss}`, (f) => f.label === "Delete: Harbor Bank");
  }

  // The seconds left go down while the code is shown.
  await item.getByRole("button", { name: "One-time code for Harbor Bank" }).click();
  const left = item.getByText(/good for \d+ s more/);
  await focusComes(page, "focus back on One-time code", (f) => f.label === "One-time code for Harbor Bank");
  const seconds = async () => Number(/good for (\d+) s more/.exec(await left.textContent())[1]);
  const first = await seconds();
  await eventually("the one-time code's seconds count down", async () => (await seconds()) !== first);
  await noViolations(page, "a vault item with its one-time code");

  // Locked from elsewhere: the next request is refused, and the page asks for the password again;
  // a new login half typed is there again once it is unlocked.
  watch.at("vault locked under the page");
  watch.allow("/api/vault/items", 423);
  const adding = page.getByRole("form", { name: "New login" });
  await adding.getByLabel("Name", { exact: true }).fill("Garden Club site");
  await adding.getByLabel(/^User name/).fill("rosa");
  await adding.getByLabel(/^Password/).fill("Fern-Trellis-90");
  await ok(base, "POST", "/api/vault/lock", session);
  await item.getByRole("button", { name: "Hide: Harbor Bank" }).click();
  await item.getByRole("button", { name: "Open: Harbor Bank" }).click();
  await page.getByRole("status").filter({ hasText: "The vault locked while this page was open. Unlock it to go on." }).waitFor();
  await page.getByLabel("Master password", { exact: true }).waitFor();
  assert.equal(await page.getByRole("list", { name: "Vault items" }).count(), 0, "the items are still shown");
  await noViolations(page, "the vault locked under the page");
  await page.getByLabel("Master password", { exact: true }).fill(VAULT_PASSWORD);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByRole("list", { name: "Vault items" }).waitFor();
  assert.equal(await page.getByText("The vault locked while this page was open.").count(), 0);
  assert.equal(await adding.getByLabel("Name", { exact: true }).inputValue(), "Garden Club site");
  assert.equal(await adding.getByLabel(/^User name/).inputValue(), "rosa");
  assert.equal(await adding.getByLabel(/^Password/).inputValue(), "Fern-Trellis-90");
  assert.ok(!(await page.evaluate(() => JSON.stringify(sessionStorage) + JSON.stringify(localStorage))).includes("Fern-Trellis-90"), "the password is kept in the browser's storage");
  // Reloaded, the page has the name again, not the password.
  await page.reload();
  await adding.getByLabel("Name", { exact: true }).waitFor();
  assert.equal(await adding.getByLabel("Name", { exact: true }).inputValue(), "Garden Club site");
  assert.equal(await adding.getByLabel(/^Password/).inputValue(), "");
  await adding.getByLabel("Name", { exact: true }).fill("");
  await adding.getByLabel(/^User name/).fill("");
}

// The session ends under the page: the sign-in takes focus, and gives it back where it was.
async function sessionSteps(page, base, watch) {
  watch.at("session ended");
  await page.goto(base + "/directors");
  const first = page.getByRole("list", { name: "Directors" }).getByRole("listitem").first();
  await first.waitFor();
  const directors = await ok(base, "GET", "/api/directors", token);
  assert.equal(await page.getByText(/Check-ins (on|off)/).count(), 0, "the list still speaks of check-ins");
  await first.getByText(directors[0].heartbeatEnabled ? "Takes up open tasks" : "Takes up no tasks").waitFor();
  await first.getByRole("link").click();
  const toggle = page.getByRole("button", { name: /take up tasks|taking up tasks/ });
  await toggle.focus();
  const session = await page.evaluate(() => localStorage.getItem("qv.session"));
  await ok(base, "POST", "/api/auth/logout", session);
  watch.allow("/api/", 401);
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog", { name: "Sign in again" });
  await dialog.waitFor();
  await eventually("focus moves into the sign-in", () => dialog.evaluate((d) => d.contains(document.activeElement)));
  await noViolations(page, "the sign-in over an ended session");
  await dialog.getByLabel("User name").fill(USER);
  await dialog.getByLabel("Password").fill(PASSWORD);
  await dialog.getByRole("button", { name: "Sign in", exact: true }).click();
  await dialog.waitFor({ state: "detached" });
  await focusComes(page, "focus back on the button", (f) => /take up tasks|taking up tasks/.test(f.text));
}

// Asking another device without a user name says what is missing and asks nothing of the gateway.
async function deviceSteps(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const asked = [];
  page.on("request", (r) => r.url().includes("/api/auth/approval") && asked.push(r.url()));
  await page.goto(base + "/signin");
  await page.getByRole("button", { name: "Ask to sign in from another device" }).click();
  await page.getByRole("alert").filter({ hasText: "Type your user name above first" }).waitFor();
  await focusComes(page, "focus on the user name", (f) => f.id === "signin-username");
  assert.deepEqual(asked, []);
  await noViolations(page, "the sign-in page with its device request refused");
  await page.getByLabel("User name").fill(USER);
  await page.getByRole("button", { name: "Ask to sign in from another device" }).click();
  await page.getByRole("status").filter({ hasText: "approve it with the code" }).waitFor();
  assert.equal(asked.length >= 1, true);

  // A new account, where registration is open: a taken name and differing passwords are said, then
  // the account is made, its recovery codes shown once, and the page signs in as it.
  await page.goto(base + "/signin");
  await page.getByText("New here? Make an account").click();
  const form = page.getByRole("form", { name: "Make an account" });
  await form.getByLabel("User name for the account").fill(USER);
  await form.getByLabel("Password for the account", { exact: true }).fill("Second-Lantern-Harbor-7");
  await form.getByLabel("Password for the account again").fill("Second-Lantern-Harbor-8");
  await form.getByRole("button", { name: "Make the account" }).click();
  await form.getByRole("alert").filter({ hasText: "The two passwords differ" }).waitFor();
  await form.getByLabel("Password for the account again").fill("Second-Lantern-Harbor-7");
  await form.getByRole("button", { name: "Make the account" }).click();
  await form.getByRole("alert").filter({ hasText: "That user name is taken: choose another." }).waitFor();
  await noViolations(page, "the sign-up form");
  await form.getByLabel("User name for the account").fill("marisol");
  await form.getByLabel("User name for the account").press("Enter");
  const codes = page.getByRole("list", { name: "Recovery codes" });
  await codes.waitFor();
  assert.equal(await codes.getByRole("listitem").count(), 10);
  await focusComes(page, "focus on the recovery codes", (f) => f.text === "Keep your recovery codes");
  await noViolations(page, "the new account's recovery codes");
  await page.getByRole("button", { name: "I have kept them: continue" }).click();
  await page.waitForURL(base + "/today");
  const mine = await page.evaluate(() => localStorage.getItem("qv.session"));
  assert.equal((await ok(base, "GET", "/api/auth/me", mine)).username, "marisol");
  await context.close();
}

// One thing at a time: a person of the linear style sees the focused pages in the navigation, and
// every page when they ask; the choice is kept in their profile.
async function navSteps(page, base, watch) {
  watch.at("focused navigation");
  const session = await page.evaluate(() => localStorage.getItem("qv.session"));
  await ok(base, "PUT", "/api/me/profile", session, { workingStyle: "linear" });
  await page.goto(base + "/today");
  const nav = page.getByRole("navigation", { name: "Main" });
  await nav.getByRole("link", { name: "Tasks" }).waitFor();
  const every = nav.getByRole("button", { name: "Every page" });
  assert.equal(await every.getAttribute("aria-pressed"), "false");
  assert.equal(await nav.getByRole("link", { name: "Vault" }).count(), 0, "the focused navigation shows every page");
  // A page outside it, opened by its address, is still named where one is.
  await page.goto(base + "/vault");
  await nav.getByRole("link", { name: "Vault" }).waitFor();
  assert.equal(await nav.getByRole("link", { name: "Agents" }).count(), 0);
  await noViolations(page, "the focused navigation");
  await every.focus();
  await page.keyboard.press("Enter");
  await nav.getByRole("link", { name: "Agents" }).waitFor();
  assert.equal(await every.getAttribute("aria-pressed"), "true");
  await eventually("the choice kept", async () => (await ok(base, "GET", "/api/auth/me", session)).profile?.showAllNav === true);
  await page.reload();
  await nav.getByRole("link", { name: "Agents" }).waitFor();
  await noViolations(page, "the navigation with every page");
  await every.click();
  await nav.getByRole("link", { name: "Agents" }).waitFor({ state: "detached" });
  await eventually("the choice kept", async () => (await ok(base, "GET", "/api/auth/me", session)).profile?.showAllNav === false);
  // At a phone's width the choice is in the menu.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.getByRole("button", { name: "Menu" }).click();
  await every.waitFor();
  await noViolations(page, "the phone menu of the focused navigation");
  await page.keyboard.press("Escape");
  await page.setViewportSize({ width: 1200, height: 900 });
  await ok(base, "PUT", "/api/me/profile", session, { workingStyle: "holistic" });
  await page.reload();
  await nav.getByRole("link", { name: "Agents" }).waitFor();
  assert.equal(await every.count(), 0);
}

// Settings of the gateway as a whole: usage and cost, the runtime, workspaces (made here too) and
// departments, each as the gateway answers.
async function organisationSteps(page, base, watch) {
  watch.at("usage and workspaces");
  await page.goto(base + "/settings");
  const usage = page.getByRole("region", { name: "Usage and cost" });
  const metrics = await ok(base, "GET", "/api/metrics", token);
  await usage.getByRole("definition").filter({ hasText: new RegExp(`^${metrics.total_requests}$`) }).first().waitFor();
  await usage.getByText("Messaging is off: no runtime agent is configured. Channels: web. 0 plug-ins are loaded.", { exact: true }).waitFor();
  await noViolations(page, "the usage section", 'section[aria-labelledby="usage-title"]');

  const spaces = page.getByRole("region", { name: "Workspaces" });
  const list = spaces.getByRole("list", { name: "Workspaces" });
  await list.getByRole("listitem", { name: "Default" }).waitFor();
  const make = spaces.getByRole("form", { name: "Make a workspace" });
  await make.getByLabel("Name of the new workspace").fill("Harbor Studio");
  await page.keyboard.press("Enter");
  await make.getByRole("status").filter({ hasText: /^Workspace “Harbor Studio” made; its files are kept in / }).waitFor();
  await list.getByRole("listitem", { name: "Harbor Studio" }).waitFor();
  const kept = await ok(base, "GET", "/api/workspaces", token);
  assert.ok(kept.some((w) => w.name === "Harbor Studio"), JSON.stringify(kept));
  assert.equal(await make.getByLabel("Name of the new workspace").inputValue(), "");
  // The same again is refused in words, and what was typed stays.
  watch.allow("/api/workspaces", 409);
  await make.getByLabel("Name of the new workspace").fill("Harbor Studio");
  await make.getByRole("button", { name: "Make workspace" }).click();
  await make.getByRole("alert").filter({ hasText: /^Could not make the workspace\. This conflicts with something that already exists/ }).waitFor();
  assert.equal(await make.getByLabel("Name of the new workspace").inputValue(), "Harbor Studio");
  await noViolations(page, "the workspaces section", 'section[aria-labelledby="workspaces-title"]');

  const departments = await ok(base, "GET", "/api/departments", token);
  const shown = page.getByRole("region", { name: "Departments" });
  if (departments.length === 0) await shown.getByText("No departments yet.").waitFor();
  else await shown.getByRole("listitem", { name: departments[0].name }).waitFor();
  await noViolations(page, "the departments section", 'section[aria-labelledby="departments-title"]');

  // Conversation memory: empty, then one conversation, read by keyboard.
  watch.at("conversation memory");
  const memory = page.getByRole("region", { name: "Conversation memory" });
  await memory.getByText("No conversations are remembered yet.").waitFor();
  await ok(base, "POST", "/api/agents/operations/send", token, { content: "Check the boiler pressure" });
  await page.reload();
  const talk = memory.getByRole("list", { name: "Remembered conversations" }).getByRole("listitem", { name: "operations with user" });
  await talk.waitFor();
  await talk.getByRole("button", { name: "Read messages: operations with user" }).focus();
  await page.keyboard.press("Enter");
  const said = talk.getByRole("list", { name: "Messages of operations with user" });
  await said.getByText("Check the boiler pressure").waitFor();
  await said.getByText("Person").waitFor();
  await noViolations(page, "the conversation memory", 'section[aria-labelledby="memory-title"]');
  await page.keyboard.press("Enter");
  await said.waitFor({ state: "detached" });

  // Cloud settings saved and shown again; storage back-ends added, their settings named, never shown.
  watch.at("cloud and storage");
  const cloud = page.getByRole("region", { name: "Cloud and storage" });
  const cloudForm = cloud.getByRole("form", { name: "Cloud" });
  await cloudForm.getByRole("button", { name: "Save cloud settings" }).and(page.locator(":enabled")).waitFor();
  await cloudForm.getByLabel("Cloud provider").fill("hetzner");
  await cloudForm.getByLabel("Region").fill("fsn1");
  await cloudForm.getByLabel("Region").press("Enter");
  await cloudForm.getByRole("status").filter({ hasText: "Cloud settings saved." }).waitFor();
  const config = await ok(base, "GET", "/api/cloud/config", token);
  assert.equal(config.provider, "hetzner", JSON.stringify(config));
  assert.equal(config.region, "fsn1", JSON.stringify(config));
  await ok(base, "POST", "/api/storage/backends", token, { name: "Cold archive", backend_type: "s3", config: { access_key_id: "AKCOLD", secret_access_key: "very-secret-value" } });
  await page.reload();
  const backends = cloud.getByRole("list", { name: "Storage back-ends" });
  await backends.getByRole("listitem", { name: "Cold archive" }).getByText("s3 · settings: access_key_id, secret_access_key").waitFor();
  await eventually("the kept cloud provider in its field", async () => (await cloud.getByLabel("Cloud provider").inputValue()) === "hetzner");
  assert.equal(await page.getByText(/very-secret-value|AKCOLD/).count(), 0, "a back-end's settings are shown");
  const addBackend = cloud.getByRole("form", { name: "Add a storage back-end" });
  await addBackend.getByLabel("Back-end name").fill("Shelf");
  await addBackend.getByLabel(/^Kind/).fill("local");
  await addBackend.getByRole("button", { name: "Add back-end" }).click();
  await backends.getByRole("listitem", { name: "Shelf" }).getByText("local").waitFor();
  assert.ok((await ok(base, "GET", "/api/storage/backends", token)).some((b) => b.name === "Shelf" && b.backend_type === "local"));
  await noViolations(page, "the cloud and storage settings", 'section[aria-labelledby="cloud-title"]');

  await page.setViewportSize({ width: 390, height: 844 });
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390, "Settings overflow a phone's width");
  await page.setViewportSize({ width: 1200, height: 900 });
}

// Orchestration rules: none at first, one added by keyboard with its director and retries, a rule
// that matches nothing refused in words.
async function rulesSteps(page, base, watch) {
  watch.at("orchestration rules");
  await page.goto(base + "/directors");
  const rules = page.getByRole("region", { name: "Orchestration rules" });
  await rules.getByText("No rules: work goes to the director its task names.").waitFor();
  const add = rules.getByRole("form", { name: "Add an orchestration rule" });
  await add.getByRole("button", { name: "Add rule" }).click();
  await add.getByRole("alert").filter({ hasText: "Could not add the rule. Say what work the rule matches" }).waitFor();
  const directors = await ok(base, "GET", "/api/directors", token);
  await add.getByLabel(/^Department/).fill("Capture");
  await add.getByLabel("Director").selectOption(directors[0].id);
  await add.getByLabel(/^Retries/).fill("2");
  await add.getByLabel(/^Retries/).press("Enter");
  const rule = rules.getByRole("list", { name: "Orchestration rules" }).getByRole("listitem").filter({ hasText: "Work of department Capture" });
  await rule.getByText(`goes to ${directors[0].name} · retried 2 times`).waitFor();
  const kept = await ok(base, "GET", "/api/orchestration/rules", token);
  assert.equal(kept.length, 1, JSON.stringify(kept));
  assert.equal(kept[0].match_department, "Capture");
  assert.equal(kept[0].director_id, directors[0].id);
  assert.equal(kept[0].retry_count, 2);
  assert.equal(await add.getByLabel(/^Department/).inputValue(), "");
  await noViolations(page, "the orchestration rules", 'section[aria-labelledby="rules-title"]');
}

// An entity's connections: one added with its secret (kept by the gateway, never shown), tested,
// its events listed, removed after the question.
async function connectionSteps(page, base, watch) {
  watch.at("connections");
  const made = await ok(base, "POST", "/api/entities", token, { name: "Harbor Bakery" });
  const entityId = made.id ?? made.entity?.id;
  await page.goto(`${base}/entities/${encodeURIComponent(entityId)}`);
  const section = page.getByRole("region", { name: "Connections" });
  await section.getByText("No accounts or services are connected.").waitFor();
  const form = section.getByRole("form", { name: "Connect an account or service" });
  assert.deepEqual(
    await form.getByLabel("Kind").locator("option").allTextContents(),
    ["Social account", "Email account", "Domain", "API service", "Storage", "Website"],
  );
  await form.getByLabel("Kind").selectOption("email_account");
  // E-mail has one service, said before the key is given: no provider is asked for.
  await form.getByText("E-mail is checked and sent through SendGrid").waitFor();
  await form.getByLabel(/^Label/).fill("Orders inbox");
  await form.getByLabel(/^Token or password/).fill("inbox-secret-42");
  await form.getByRole("button", { name: "Connect" }).click();
  const item = section.getByRole("list", { name: "Connections" }).getByRole("listitem", { name: "Orders inbox" });
  await item.getByText(/^Email account · sendgrid · /).waitFor();
  assert.equal(await form.getByLabel(/^Token or password/).inputValue(), "");
  assert.equal(await page.getByText("inbox-secret-42").count(), 0);
  const stored = await ok(base, "GET", `/api/entities/${entityId}/connections`, token);
  assert.ok(!JSON.stringify(stored).includes("inbox-secret-42"), "the secret comes back from the gateway");

  // Tested: what the check found is said in the row, and the events list it.
  await item.getByRole("button", { name: "Test: Orders inbox" }).click();
  await item.getByRole("status").filter({ hasText: /^It (works\.|does not work: .+)$/ }).waitFor();
  const events = section.getByRole("list", { name: "Connection events" });
  await events.getByText(/Orders inbox/).first().waitFor();
  await noViolations(page, "the entity's connections", 'section[aria-labelledby="entity-connections"]');

  // Removed only after the question; Keep gives focus back.
  const remove = item.getByRole("button", { name: "Remove: Orders inbox" });
  await remove.click();
  await item.getByRole("button", { name: "Keep" }).click();
  await focusComes(page, "focus back on Remove", (f) => f.label === "Remove: Orders inbox");
  await remove.click();
  await item.getByRole("button", { name: "Yes, remove it" }).click();
  await section.getByText("No accounts or services are connected.").waitFor();
  assert.deepEqual(await ok(base, "GET", `/api/entities/${entityId}/connections`, token), []);

  // An outside agent product takes orders only once allowed here; the rest of its state stays.
  watch.at("connection flags");
  const agent = await ok(base, "POST", `/api/entities/${entityId}/connections`, token, {
    kind: "api_service",
    provider: "OpenClaw",
    label: "Agent desk",
    capabilityState: { mode: "assist" },
  });
  await page.reload();
  const desk = section.getByRole("list", { name: "Connections" }).getByRole("listitem", { name: "Agent desk" });
  const orders = desk.getByRole("group", { name: "What Agent desk may take" }).getByLabel("Orders");
  assert.equal(await orders.isChecked(), false);
  await orders.focus();
  await page.keyboard.press("Space");
  await desk.getByText("Can: orders").waitFor();
  const flagged = (await ok(base, "GET", `/api/entities/${entityId}/connections`, token)).find((c) => c.id === agent.id);
  assert.deepEqual(flagged.capabilityState, { mode: "assist", orders: true }, JSON.stringify(flagged));
  await noViolations(page, "a connection's flags", 'section[aria-labelledby="entity-connections"]');
}

// A tab that is hidden keeps asking, slower, and tells the person what arrived; a gateway that stops
// answering is said on the page, and the notice goes once it answers again. The page's clock is
// Playwright's, moved on by hand, so no step waits for real time to pass.
async function hiddenSteps(browser, base) {
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  await context.addInitScript(() => {
    window.__hidden = false;
    const state = { get: () => (window.__hidden ? "hidden" : "visible"), configurable: true };
    Object.defineProperty(Document.prototype, "visibilityState", state);
    Object.defineProperty(Document.prototype, "hidden", { get: () => window.__hidden, configurable: true });
    window.__notes = [];
    window.Notification = class {
      static permission = "granted";
      static requestPermission() {
        return Promise.resolve("granted");
      }
      constructor(title, options) {
        window.__notes.push({ title, body: options?.body ?? "" });
      }
    };
  });
  const page = await context.newPage();
  await page.clock.install();
  const polls = [];
  page.on("request", (r) => r.url().includes("/api/operator-feed") && polls.push(r.url()));
  await page.goto(base + "/signin");
  await page.getByLabel("User name").fill(USER);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(base + "/today");
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Tasks" }).click();
  await page.getByRole("heading", { name: "Tasks", level: 1 }).waitFor();
  await eventually("the first poll", () => polls.length > 0);

  const setHidden = (hidden) =>
    page.evaluate((h) => {
      window.__hidden = h;
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
  // Out of sight for a while, the tab gives its event stream up (a browser keeps few connections to
  // one host) and is asked on the slow clock.
  const streams = [];
  page.on("requestfinished", (r) => r.url().includes("/api/events") && streams.push("ended"));
  page.on("requestfailed", (r) => r.url().includes("/api/events") && streams.push("ended"));
  await setHidden(true);
  await page.clock.fastForward(10_000);
  await eventually("the hidden tab gave its stream up", () => streams.length > 0);
  const entities = await ok(base, "GET", "/api/entities?limit=1", token);
  await ok(base, "POST", "/api/approvals", token, { entityId: entities.items[0].id, action: "sign_contract", detail: "Sign the lease" });
  const hiddenFrom = polls.length;
  // Hidden, it does not ask every 5 s...
  await page.clock.fastForward(10_000);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(polls.length, hiddenFrom, "the hidden tab polls as often as a visible one");
  // ...but it does ask, and tells of the approval.
  await page.clock.fastForward(21_000);
  await eventually("a notification while hidden", () => page.evaluate(() => window.__notes.some((n) => n.body === "Sign the lease")));
  assert.ok(polls.length > hiddenFrom);
  await eventually("the count in the title", async () => (await page.title()).startsWith("(1) "));
  // Seen again: asked at once.
  const shownFrom = polls.length;
  await setHidden(false);
  await eventually("a poll when the tab is seen again", () => polls.length > shownFrom);

  // The gateway stops answering: every request hangs until its time runs out. Today, opened
  // meanwhile, cannot load its cards.
  const held = [];
  await page.route("**/api/**", (route) => void held.push(route));
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Today" }).click();
  await eventually("a request that hangs", () => held.length > 0);
  const notice = page.getByRole("status").filter({ hasText: "The gateway is not answering." });
  assert.equal(await notice.count(), 0);
  const approvals = page.getByRole("region", { name: "Waiting for your approval" });
  const reminders = page.getByRole("region", { name: "Reminders" });
  await page.clock.fastForward(20_000);
  await notice.waitFor();
  await approvals.getByRole("alert").filter({ hasText: "Could not load approvals. The gateway is not answering" }).waitFor();
  await reminders.getByRole("alert").filter({ hasText: "Could not load reminders." }).waitFor();
  await noViolations(page, "the page with the gateway not answering");
  // It answers again: the next answer (the stream opened again, or the poll meanwhile) takes the
  // notice away, and every card asks again.
  await page.unroute("**/api/**");
  for (const r of held) await r.continue().catch(() => {});
  await page.clock.fastForward(5_000);
  await notice.waitFor({ state: "detached" });
  await approvals.getByText("Sign the lease").waitFor();
  await reminders.getByRole("alert").waitFor({ state: "detached" });
  await reminders.getByRole("listitem").first().waitFor();
  assert.equal(await page.getByRole("main").getByRole("alert").count(), 0, await page.getByRole("main").innerText());
  await context.close();
}

async function main() {
  gateway = await startGateway(home, [], { QUORVESSAN_WORLD_LAN_PROBE_ADDRESS: "127.0.0.1" });
  const base = `http://127.0.0.1:${gateway.port}`;
  browser = await launchBrowser(chromium, chromiumPath);
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const watch = watchPage(page, [base]);
  await claimAndSignIn(page, base, USER, PASSWORD);

  await shellSteps(page, base, watch);
  await todayWordsSteps(page, base, watch);
  await todayActSteps(page, base, watch);
  await vaultSteps(page, base, watch);
  await sessionSteps(page, base, watch);
  await navSteps(page, base, watch);
  await organisationSteps(page, base, watch);
  await rulesSteps(page, base, watch);
  await connectionSteps(page, base, watch);
  await deviceSteps(browser, base);
  await hiddenSteps(browser, base);
  await picture(page, "views");

  assert.deepEqual(watch.foreign, [], "the dashboard asked a host other than the gateway");
  assert.deepEqual(watch.errors, [], "the browser's console showed errors");
}

await runTest(main, () => ({ browser, gateways: { gateway }, folders: [home] }));
