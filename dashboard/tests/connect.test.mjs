// Connecting and joining, in a real browser against the real quorvessan-world binary: an entity is
// connected to GitHub through its device flow (a loopback GitHub speaking RFC 8628's wire format
// answers pending, slow down, a denial, an expiry and at last a token, which the page never sees);
// a domain, a mail account and a website are each made to work from the page (a loopback domain and
// mail service check them); a new entity's profile draft says what it waits on; the chat tells the assistant its workspace and shows a workspace the assistant made as new; and
// where sign-up needs an invite code, a wrong one is refused in words that name no field and the right
// one makes the account. Keyboard only, with no accessibility rule broken.
//
//   QV_WORLD_BINARY=build/gateway/quorvessan-world node dashboard/tests/connect.test.mjs
//
// Exits 77 (skipped) when something it needs is not on this machine.

import { createServer } from "node:http";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  axeViolations,
  claimAndSignIn,
  eventually,
  finishEvent,
  launchBrowser,
  ok,
  requirements,
  runTest,
  startFakeModel,
  startGateway,
  textEvent,
  token,
  toolEvent,
  watchPage,
} from "./harness.mjs";

const { chromiumPath, chromium } = requirements();

const USER = "operator";
const PASSWORD = "Amber-Lighthouse-Kettle-61!";
const INVITE = "garden-gate-4417";
const GITHUB_TOKEN = "gho_browser_test_token_7c2e";
const home = mkdtempSync(join(tmpdir(), "qv-dashboard-connect-"));
const inviteHome = mkdtempSync(join(tmpdir(), "qv-dashboard-invite-"));
let gateway;
let inviteGateway;
let model;
let github;
let checks;
let browser;

// GitHub's device flow on 127.0.0.1: the device-code endpoint, the token endpoint answering the
// next scripted error (or the token once none is left and `approved` is set) and the user look-up.
async function startFakeGithub() {
  const fake = { polls: [], answers: [], approved: false, codes: 0, bad: [] };
  const server = createServer((req, res) => {
    let raw = "";
    req.on("data", (c) => (raw += c));
    req.on("end", () => {
      const form = new URLSearchParams(raw);
      const json = (status, body) => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(JSON.stringify(body));
      };
      if (req.method === "POST" && req.url === "/login/device/code") {
        if (form.get("client_id") !== "Iv1.browser" || req.headers.accept !== "application/json") fake.bad.push(raw);
        fake.codes += 1;
        fake.scope = form.get("scope");
        return json(200, {
          device_code: `device-code-${fake.codes}`,
          user_code: `WDJB-MJH${fake.codes}`,
          verification_uri: "https://github.example/login/device",
          expires_in: 900,
          interval: 1,
        });
      }
      if (req.method === "POST" && req.url === "/login/oauth/access_token") {
        fake.polls.push(form.get("device_code"));
        if (form.get("grant_type") !== "urn:ietf:params:oauth:grant-type:device_code") fake.bad.push(raw);
        const error = fake.answers.shift() ?? (fake.approved ? null : "authorization_pending");
        if (error) return json(200, { error, error_description: "scripted" });
        return json(200, { access_token: GITHUB_TOKEN, token_type: "bearer", scope: "repo,read:user" });
      }
      if (req.method === "GET" && req.url === "/api/user") {
        if (req.headers.authorization !== `Bearer ${GITHUB_TOKEN}`) return json(401, { message: "Bad credentials" });
        return json(200, { login: "octo-gardener", id: 583231 });
      }
      json(404, { message: "Not Found" });
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  fake.server = server;
  fake.base = `http://127.0.0.1:${server.address().port}`;
  return fake;
}

const focused = (page) =>
  page.evaluate(() => {
    const a = document.activeElement;
    return { text: a?.textContent?.trim() ?? "", inDialog: !!a?.closest("dialog"), tag: a?.tagName ?? "" };
  });

async function focusComes(page, what, check) {
  let last;
  await eventually(`${what} (focus is on ${JSON.stringify(last)})`, async () => check((last = await focused(page))));
}

async function noViolations(page, what, selector) {
  assert.deepEqual(await axeViolations(page, selector), [], `${what} breaks accessibility rules`);
}

// Tabs forward until the focused element's text is `text` (at most 200 presses), then presses Enter.
async function keyTo(page, text) {
  for (let i = 0; i < 200; i++) {
    await page.keyboard.press("Tab");
    if ((await focused(page)).text === text) {
      await page.keyboard.press("Enter");
      return;
    }
  }
  throw new Error(`no control "${text}" reached with Tab`);
}

async function deviceFlowSteps(page, base, watch) {
  watch.at("device flow");
  // While GitHub has not seen the approval, the finish answers 409: the browser logs each one.
  watch.allow("/connections/sessions/", 409);
  const entity = await ok(base, "POST", "/api/entities", token, { name: "Seed Library" });
  await page.goto(`${base}/entities/${encodeURIComponent(entity.id)}`);
  await page.getByRole("heading", { name: "Connections" }).waitFor();
  await page.getByRole("button", { name: "Connect GitHub" }).waitFor();

  // Started by keyboard: the dialog takes the focus and shows the code, where to type it, what is
  // asked for and that it waits.
  await keyTo(page, "Connect GitHub");
  const dialog = page.getByRole("dialog", { name: "Connect GitHub" });
  await dialog.waitFor();
  await focusComes(page, "focus inside the dialog", (f) => f.inDialog);
  assert.equal(github.scope, "repo read:user");
  await dialog.getByText("WDJB-MJH1", { exact: true }).waitFor();
  await dialog.getByText("Enter it at https://github.example/login/device").waitFor();
  await dialog.getByText(/Asks for: repo, read:user/).waitFor();
  await dialog.getByRole("status").filter({ hasText: "Waiting for your approval" }).waitFor();
  await dialog.getByText("Authorize Quorvessan in GitHub, then return here to complete the connection.").waitFor();
  assert.equal(
    await dialog.getByRole("link", { name: "Open GitHub to approve (new window)" }).getAttribute("href"),
    "https://github.example/login/device?user_code=WDJB-MJH1",
  );
  await noViolations(page, "the device-flow dialog", "dialog");

  // Not approved yet, then GitHub asks to be asked less often: the page repeats on its own after the
  // session's wait and says the longer one.
  github.answers.push("authorization_pending", "slow_down");
  await dialog.getByRole("button", { name: "I have approved it" }).focus();
  await page.keyboard.press("Enter");
  await dialog.getByText(/GitHub asks to be asked less often: wait 6 seconds.*Asking again in 6 seconds/).waitFor();
  assert.deepEqual(github.polls, ["device-code-1", "device-code-1"]);
  await dialog.getByRole("status").filter({ hasText: "Waiting for your approval" }).waitFor();

  // Approved at GitHub: pressed again, the connection is made and named; the token stays with the
  // gateway.
  github.approved = true;
  await dialog.getByRole("button", { name: "I have approved it" }).focus();
  await page.keyboard.press("Enter");
  await dialog.getByText("Connected: github connection as octo-gardener · allowed: repo, read:user.").waitFor();
  await dialog.getByRole("status").filter({ hasText: "Approved" }).first().waitFor();
  assert.equal(await dialog.getByRole("button", { name: "I have approved it" }).count(), 0);
  await noViolations(page, "the approved device-flow dialog", "dialog");
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "detached" });
  await focusComes(page, "focus back on Connect GitHub", (f) => f.text === "Connect GitHub" && !f.inDialog);
  const list = page.getByRole("list", { name: "Connections" });
  await list.getByText("github connection").waitFor();
  await list.getByText(/octo-gardener/).waitFor();
  assert.equal(github.polls.length, 3, "the page stopped asking once it was approved");

  // The session can be looked at again from the connection events.
  const events = page.getByRole("list", { name: "Connection events" });
  await events.getByRole("button", { name: "Show the request" }).first().focus();
  await page.keyboard.press("Enter");
  const again = page.getByRole("dialog", { name: "Connect GitHub" });
  await again.getByRole("status").filter({ hasText: "Approved" }).waitFor();
  await focusComes(page, "focus inside the reopened dialog", (f) => f.inDialog);
  await again.getByRole("button", { name: "Close" }).focus();
  await page.keyboard.press("Enter");
  await again.waitFor({ state: "detached" });
  await focusComes(page, "focus back on Show the request", (f) => f.text === "Show the request" && !f.inDialog);

  // A denial and an expiry at GitHub end their sessions, each said in the gateway's words.
  github.approved = false;
  for (const [error, state, words] of [
    ["access_denied", "Denied", "The access was denied in GitHub"],
    ["expired_token", "Expired", "The device code expired at GitHub: start a new session"],
  ]) {
    watch.at(`device flow ${error}`);
    watch.allow("/connections/sessions/", error === "access_denied" ? 403 : 410);
    await page.getByRole("button", { name: "Connect GitHub" }).focus();
    await page.keyboard.press("Enter");
    const d = page.getByRole("dialog", { name: "Connect GitHub" });
    await d.getByRole("status").filter({ hasText: "Waiting for your approval" }).waitFor();
    github.answers.push(error);
    await d.getByRole("button", { name: "I have approved it" }).focus();
    await page.keyboard.press("Enter");
    await d.getByRole("alert").filter({ hasText: words }).waitFor();
    await d.getByRole("status").filter({ hasText: state }).waitFor();
    assert.equal(await d.getByRole("button", { name: "I have approved it" }).count(), 0, `${error}: nothing left to approve`);
    await noViolations(page, `the dialog of a session ended by ${error}`, "dialog");
    await page.keyboard.press("Escape");
    await d.waitFor({ state: "detached" });
  }
  assert.deepEqual(github.bad, [], "GitHub was asked in its own wire format");

  const html = await page.content();
  assert.ok(!html.includes(GITHUB_TOKEN) && !html.includes("device-code-"), "the page never holds the token or the device code");
  const connections = await ok(base, "GET", `/api/entities/${encodeURIComponent(entity.id)}/connections`, token);
  assert.equal(connections.filter((c) => c.provider === "github").length, 1);
  assert.ok(!JSON.stringify(connections).includes(GITHUB_TOKEN));
  assert.ok(!gateway.log().includes(GITHUB_TOKEN) && !gateway.log().includes("device-code-"), "the log never holds the token or the device code");
}

async function chatSteps(page, base, watch) {
  watch.at("chat workspace");
  model.script.push({ events: [toolEvent("call_ws", "create_workspace", { name: "Garden Club" }), finishEvent("tool_calls")] });
  model.script.push({ events: [textEvent("Made the Garden Club workspace."), finishEvent("stop")] });
  await page.goto(base + "/chat");
  await page.getByRole("heading", { name: "Chat" }).waitFor();
  await page.getByRole("textbox", { name: "Message" }).fill("Make me a separate workspace for the garden club");
  await page.getByRole("textbox", { name: "Message" }).press("Enter");
  const conversation = page.getByRole("list", { name: "Conversation", exact: true });
  await conversation.getByText("Made the Garden Club workspace.").waitFor();
  const hint = (r) => r.messages.filter((m) => m.role === "system" && m.content === "UI hint (do not quote): workspace:default").length;
  assert.equal(hint(model.requests[0]), 1, "the page tells the assistant which workspace it shows");
  const made = page.getByRole("list", { name: "What it did" }).getByRole("link", { name: "New workspace “garden-club”: see it among the workspaces" });
  await made.waitFor();
  await noViolations(page, "a chat answer that made a workspace");
  await made.focus();
  await page.keyboard.press("Enter");
  await page.waitForURL(base + "/settings");
  await page.getByRole("list", { name: "Workspaces" }).getByRole("listitem", { name: "Garden Club" }).getByText(/garden-club/).waitFor();
}

async function inviteSteps(base, watch) {
  watch.at("invite sign-up");
  // The operator has set up this gateway: its sign-in page is for the people who come later.
  const local = await ok(base, "POST", "/api/auth/local-session", token);
  await ok(base, "POST", "/api/auth/claim", local.token, { username: USER, password: PASSWORD });
  const context = await browser.newContext({ viewport: { width: 1100, height: 900 } });
  const page = await context.newPage();
  const inviteWatch = watchPage(page, [base]);
  inviteWatch.at("invite sign-up");
  inviteWatch.allow("/api/auth/register", 403);
  await page.goto(base + "/signin");
  const summary = page.getByText("New here? Make an account");
  await summary.focus();
  await page.keyboard.press("Enter");
  const form = page.getByRole("form", { name: "Make an account" });
  await form.getByLabel("User name for the account").fill("rosalind");
  await form.getByLabel("Password for the account", { exact: true }).fill("Violet-Orchard-Compass-22");
  await form.getByLabel("Password for the account again").fill("Violet-Orchard-Compass-22");
  await form.getByLabel(/Invite code/).fill("garden-gate-0000");
  await form.getByLabel(/Invite code/).press("Enter");
  await form
    .getByRole("alert")
    .filter({ hasText: "This gateway makes accounts only with its invite code, and the one given is missing or wrong: type the invite code you were given." })
    .waitFor();
  await noViolations(page, "the sign-up form refusing a wrong invite code");
  assert.equal((await ok(base, "POST", "/api/auth/check-username", null, { username: "rosalind" })).available, true, "a refused sign-up makes no account");

  await form.getByLabel(/Invite code/).fill(` ${INVITE} `);
  await form.getByLabel(/Invite code/).press("Enter");
  const codes = page.getByRole("list", { name: "Recovery codes" });
  await codes.waitFor();
  await focusComes(page, "focus on the recovery codes", (f) => f.text === "Keep your recovery codes");
  await page.getByRole("button", { name: "I have kept them: continue" }).focus();
  await page.keyboard.press("Enter");
  await page.waitForURL(base + "/today");
  const session = await page.evaluate(() => localStorage.getItem("qv.session"));
  assert.equal((await ok(base, "GET", "/api/auth/me", session)).username, "rosalind");
  assert.deepEqual(inviteWatch.errors, []);
  assert.deepEqual(inviteWatch.foreign, []);
  await context.close();
}

// The domain whose ownership is proved and the mail service whose key is checked, both on 127.0.0.1:
// the proof file serves `token` once the test knows it, and a key is good only when it is `goodKey`.
async function startFakeChecks() {
  const fake = { token: null, goodKey: "SG.good-key", keys: [] };
  fake.server = createServer((req, res) => {
    if (req.url === "/.well-known/quorvessan-world-verification.txt" && fake.token) {
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(`${fake.token}\n`);
      return;
    }
    if (req.url === "/v3/scopes") {
      fake.keys.push(req.headers.authorization ?? "");
      const good = req.headers.authorization === `Bearer ${fake.goodKey}`;
      res.writeHead(good ? 200 : 401, { "Content-Type": "application/json" });
      res.end(good ? JSON.stringify({ scopes: ["mail.send"] }) : JSON.stringify({ errors: [{ message: "authorization required" }] }));
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((r) => fake.server.listen(0, "127.0.0.1", r));
  fake.host = `127.0.0.1:${fake.server.address().port}`;
  return fake;
}

// Each kind of connection is taken from added to working in the page: a domain by its ownership
// proof, a mail account by a check of its key, and a kind the gateway cannot check by saying so and
// letting the person mark it connected. Their events read in words.
async function connectionKindSteps(page, base, watch) {
  watch.at("connection kinds");
  const entity = await ok(base, "POST", "/api/entities", token, { name: "Corner Nursery" });
  const path = `/api/entities/${encodeURIComponent(entity.id)}/connections`;
  await page.goto(`${base}/entities/${encodeURIComponent(entity.id)}`);
  const form = page.getByRole("form", { name: "Connect an account or service" });
  const list = page.getByRole("list", { name: "Connections" });
  const add = async (kind, provider, extra = {}) => {
    await form.getByLabel("Kind").selectOption(kind);
    // E-mail has one service, said before its key is asked for; the account is named by its label.
    if (kind === "email_account") {
      await form.getByText("E-mail is checked and sent through SendGrid: the key below is a SendGrid API key.").waitFor();
      assert.equal(await form.getByLabel("Provider").count(), 0, "an e-mail account offers a provider it is not checked at");
      // Named as the gateway names an unlabelled connection, so the steps below read alike.
      await form.getByLabel(/^Label/).fill(`${provider} (${kind})`);
    } else {
      await form.getByLabel("Provider").fill(provider);
    }
    if (extra.domain) await form.getByLabel(/^Domain/).fill(extra.domain);
    if (extra.from) await form.getByLabel(/^Sends from/).fill(extra.from);
    if (extra.to) await form.getByLabel(/^Sends to/).fill(extra.to);
    if (extra.secret) await form.getByLabel(/Token or password/).fill(extra.secret);
    await form.getByRole("button", { name: "Connect" }).click();
    const item = list.getByRole("listitem", { name: `${provider} (${kind})` });
    await item.waitFor();
    return item;
  };
  const stored = async (name) => (await ok(base, "GET", path, token)).find((c) => c.provider === name || (c.label ?? "").startsWith(`${name} (`));

  // A domain: verifying issues the token to serve; once it is served, verifying again connects it.
  const domain = await add("domain", "nursery-web", { domain: checks.host });
  await domain.getByText(`The gateway checks that you own ${checks.host}`).waitFor();
  assert.equal(await domain.getByRole("button", { name: "Test: nursery-web (domain)" }).count(), 0, "a domain with no token is offered a test");
  await domain.getByRole("button", { name: "Verify ownership: nursery-web (domain)" }).click();
  const issued = domain.locator("code.verification-token");
  await issued.waitFor();
  checks.token = (await issued.textContent()).trim();
  assert.equal(checks.token, (await stored("nursery-web")).config.verification_token);
  await domain.getByText(`http://${checks.host}/.well-known/quorvessan-world-verification.txt`.replace("http://", "https://")).waitFor();
  await domain.getByRole("button", { name: "Verify again: nursery-web (domain)" }).click();
  await domain.getByRole("status").filter({ hasText: "Verified: the domain serves the token, and it is connected." }).waitFor();
  await domain.getByText(/ · Connected/).waitFor();
  assert.equal((await stored("nursery-web")).status, "connected");
  await domain.getByRole("button", { name: "Test: nursery-web (domain)" }).click();
  await domain.getByRole("status").filter({ hasText: "It works." }).waitFor();

  // A mail account: a wrong key fails its test with the service's answer; a replaced one passes and
  // the connection is connected from then on.
  const mail = await add("email_account", "nursery-mail", { secret: "SG.wrong-key", from: "shop@nursery.example", to: "owner@nursery.example" });
  assert.deepEqual((await stored("nursery-mail")).config, { from: "shop@nursery.example", to: "owner@nursery.example" });
  assert.equal((await stored("nursery-mail")).provider, "sendgrid");
  await mail.getByText("Test checks its SendGrid API key (e-mail is checked and sent through SendGrid); a passing test marks it connected.").waitFor();
  await mail.getByRole("button", { name: "Test: nursery-mail (email_account)" }).click();
  await mail.getByRole("status").filter({ hasText: /^It does not work: / }).waitFor();
  assert.notEqual((await stored("nursery-mail")).status, "connected");
  await mail.getByLabel("Replace its key").fill(checks.goodKey);
  await mail.getByRole("button", { name: "Save key" }).click();
  await mail.getByRole("status").filter({ hasText: "Key saved: test it now." }).waitFor();
  await mail.getByRole("button", { name: "Test: nursery-mail (email_account)" }).click();
  await mail.getByRole("status").filter({ hasText: /^It works/ }).waitFor();
  await eventually("the mail account is connected", async () => (await stored("nursery-mail")).status === "connected");
  assert.deepEqual(checks.keys, ["Bearer SG.wrong-key", `Bearer ${checks.goodKey}`], "the test checked the key the connection holds");
  assert.ok(!(await page.content()).includes(checks.goodKey), "the page keeps no key");

  // A website: the gateway has nothing to check it with, says so, and takes the person's word.
  const site = await add("website", "nursery-site");
  await site.getByText("The gateway has no check of its own for a website at nursery-site: it counts as working once you mark it connected.").waitFor();
  assert.equal(await site.getByRole("button", { name: "Test: nursery-site (website)" }).count(), 0);
  await site.getByRole("button", { name: "Mark connected: nursery-site (website)" }).click();
  await site.getByRole("button", { name: "Test: nursery-site (website)" }).click();
  // Nothing was contacted: the test says so rather than that it works.
  await site.getByRole("status").filter({ hasText: "Marked connected; nothing checked" }).waitFor();
  assert.equal(await site.getByText("It works.").count(), 0);
  assert.equal((await stored("nursery-site")).status, "connected");

  const events = page.getByRole("list", { name: "Connection events" });
  await events.getByText("Ownership verified · nursery-web (domain)").waitFor();
  await events.getByText("Connection added · nursery-site (website)").waitFor();
  await events.getByText("Added in the dashboard or through the API").first().waitFor();
  assert.equal(await events.getByText(/source=|Source: |O auth/).count(), 0, "an event reads in the gateway's keys");
  await noViolations(page, "the connections of every kind");
}

// A new entity's profile draft: the page says that its task waits for a director that takes up
// tasks and that none does; once its task is cancelled, that nothing will write it, and a new draft
// can be asked for from the page.
async function enrichmentSteps(page, base, watch) {
  watch.at("enrichment");
  const entity = await ok(base, "POST", "/api/entities", token, { name: "Orchard Cooperative" });
  assert.equal(entity.enrichment?.status, "pending", JSON.stringify(entity.enrichment));
  await page.goto(`${base}/entities/${encodeURIComponent(entity.id)}`);
  const draft = page.getByRole("region", { name: "Profile draft" });
  await draft
    .getByRole("status")
    .filter({ hasText: "Waiting: “Enrich entity: Orchard Cooperative” is queued, but no director takes up tasks now." })
    .waitFor();
  assert.equal(await draft.getByRole("button", { name: /Write a|Retry/ }).count(), 0, "a waiting draft is offered to start again");
  assert.equal(await draft.getByRole("link", { name: "Go to the directors" }).getAttribute("href"), "/directors");
  await noViolations(page, "a waiting profile draft");

  const tasks = await ok(base, "GET", `/api/tasks?entity_id=${encodeURIComponent(entity.id)}&task_kind=entity-enrichment`, token);
  assert.equal(tasks.items.length, 1);
  await ok(base, "POST", `/api/tasks/${encodeURIComponent(tasks.items[0].id)}/cancel`, token, {});
  await page.reload();
  await draft.getByRole("status").filter({ hasText: "Its task ended before it wrote a draft: ask for a new one." }).waitFor();
  await draft.getByRole("button", { name: "Retry enrichment" }).click();
  await draft.getByRole("status").filter({ hasText: "A new draft is asked for." }).waitFor();
  await draft.getByRole("status").filter({ hasText: "Waiting: “Enrich entity: Orchard Cooperative” is queued" }).waitFor();
  const after = await ok(base, "GET", `/api/entities/${encodeURIComponent(entity.id)}`, token);
  assert.equal(after.enrichment.status, "pending");
  assert.equal(after.enrichment.draftVersion, 2);
}

async function main() {
  github = await startFakeGithub();
  checks = await startFakeChecks();
  model = await startFakeModel();
  const config = join(home, "connect.toml");
  writeFileSync(config, `[llm]\nprovider = "chatlab"\n\n[llm.providers.chatlab]\nbase_url = "${model.base}/v1"\napi_key_env = "QV_TEST_CHAT_KEY"\n`);
  gateway = await startGateway(home, ["--config", config], {
    QV_TEST_CHAT_KEY: "sk-connect-test",
    QUORVESSAN_WORLD_GITHUB_CLIENT_ID: "Iv1.browser",
    QUORVESSAN_WORLD_GITHUB_WEB_URL: github.base,
    QUORVESSAN_WORLD_GITHUB_API_URL: `${github.base}/api`,
    QUORVESSAN_WORLD_SENDGRID_BASE_URL: `http://${checks.host}`,
    QUORVESSAN_WORLD_TEST_DOMAIN_LOOPBACK: "1",
  });
  inviteGateway = await startGateway(inviteHome, [], { QUORVESSAN_WORLD_INVITE_CODE: INVITE });
  const base = `http://127.0.0.1:${gateway.port}`;
  const inviteBase = `http://127.0.0.1:${inviteGateway.port}`;
  browser = await launchBrowser(chromium, chromiumPath);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const watch = watchPage(page, [base]);
  await claimAndSignIn(page, base, USER, PASSWORD);

  await deviceFlowSteps(page, base, watch);
  await connectionKindSteps(page, base, watch);
  await enrichmentSteps(page, base, watch);
  await chatSteps(page, base, watch);
  await inviteSteps(inviteBase, watch);

  assert.deepEqual(watch.errors, []);
  assert.deepEqual(watch.foreign, []);
  console.log("connect: device flow, connection kinds, profile draft, chat workspace and invite sign-up passed");
}

await runTest(main, () => ({
  browser,
  gateways: { gateway, inviteGateway },
  servers: [model?.server, github?.server, checks?.server],
  folders: [home, inviteHome],
}));
