// The dashboard through outages and on more than one device, in a real browser against the real
// binary behind a loopback relay whose port stays the same: every page of the navigation (and an
// entity's page), open in a tab of its own, shows its data again by itself after the gateway was
// stopped and started again, and after it hung (SIGSTOP) past the page's wait and went on (SIGCONT);
// a create pressed on a hung gateway, another page and back, says it is on its way, cannot be pressed
// twice and makes one item; an open Chat tab left alone for a minute asks nearly nothing; a turn made
// on the laptop shows on the phone without a poll; axe finds nothing and no target is under 24 px on
// every view at 390×844.
//
//   QV_WORLD_BINARY=build/gateway/quorvessan-world node dashboard/tests/outage.test.mjs

import { mkdtempSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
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
  stopGateway,
  textEvent,
  token,
  watchPage,
} from "./harness.mjs";

const { chromiumPath, chromium } = requirements();

const USER = "operator";
const PASSWORD = "Amber-Harbor-Lantern-27!";
const home = mkdtempSync(join(tmpdir(), "qv-dashboard-outage-"));
let gateway;
let model;
let browser;
let relay;

// A TCP relay on 127.0.0.1 to the gateway's current port: the browser's address outlives a restart.
// With no gateway listening, a connection is cut at once, as a stopped gateway's would be refused.
async function startRelay() {
  const r = { target: 0, sockets: new Set() };
  r.server = createServer((client) => {
    const upstream = connect(r.target, "127.0.0.1");
    r.sockets.add(client);
    r.sockets.add(upstream);
    const drop = () => {
      client.destroy();
      upstream.destroy();
      r.sockets.delete(client);
      r.sockets.delete(upstream);
    };
    client.on("error", drop).on("close", drop);
    upstream.on("error", drop).on("close", drop);
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((done) => r.server.listen(0, "127.0.0.1", done));
  r.port = r.server.address().port;
  return r;
}

// What each view shows once it has its data, beside its heading: no refusal or failure in the page,
// nothing still loading, and the notice that the gateway is not answering gone.
async function showsItsData(page, view) {
  const main = page.locator("main");
  if ((await main.getByRole("heading", { level: 1 }).count()) === 0) return false;
  if ((await page.getByText("The gateway is not answering.").count()) > 0) return false;
  if ((await main.getByText(/^Loading…$/).count()) > 0) return false;
  const alerts = await main.locator('[role="alert"]').allInnerTexts();
  if (alerts.some((t) => /Could not|not answering|Cannot reach|broke off/.test(t))) return false;
  if ((await page.locator("body > * [role=alert]").filter({ hasText: "Could not check your session" }).count()) > 0) return false;
  return view.data ? (await main.getByText(view.data).count()) > 0 : true;
}

// Every interactive target under 24 px high or wide, as "what (w×h)".
async function smallTargets(page) {
  return page.evaluate(() => {
    const found = [];
    for (const el of document.querySelectorAll("a[href], button, input, select, textarea, summary, [role=button]")) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const style = getComputedStyle(el);
      if (style.visibility === "hidden" || style.display === "none") continue;
      // A link inside running text is exempt, as the rule on target size has it.
      if (el.tagName === "A" && el.closest("p, li .detail, dd") && el.parentElement.textContent.trim() !== el.textContent.trim()) continue;
      if (el.type === "checkbox" || el.type === "radio") {
        const label = el.closest("label");
        const lr = label?.getBoundingClientRect();
        if (lr && lr.height >= 24) continue;
      }
      if (r.height < 24 || r.width < 24) found.push(`${el.tagName.toLowerCase()} “${(el.getAttribute("aria-label") || el.textContent || el.name || "").trim().slice(0, 40)}” (${Math.round(r.width)}×${Math.round(r.height)})`);
    }
    return found;
  });
}

async function main() {
  model = await startFakeModel();
  const config = join(home, "outage.toml");
  writeFileSync(config, `[llm]\nprovider = "chatlab"\n\n[llm.providers.chatlab]\nbase_url = "${model.base}/v1"\napi_key_env = "QV_TEST_CHAT_KEY"\n`);
  const start = () => startGateway(home, ["--config", config], { QV_TEST_CHAT_KEY: "sk-outage-test" });
  gateway = await start();
  relay = await startRelay();
  relay.target = gateway.port;
  const base = `http://127.0.0.1:${relay.port}`;
  browser = await launchBrowser(chromium, chromiumPath);

  const first = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const signIn = await first.newPage();
  await claimAndSignIn(signIn, base, USER, PASSWORD);
  const entity = await ok(base, "POST", "/api/entities", token, { name: "Outage Orchard" });
  await ok(base, "POST", "/api/tasks", token, { title: "Prune the pear trees", entity_id: entity.id });
  await ok(base, "POST", "/api/captures", token, { raw_text: "Buy grafting wax" });
  await ok(base, "POST", "/api/missions", token, { entity_id: entity.id, title: "Replant the orchard", created_by: "user", source: "entity-ui" });
  const nav = signIn.getByRole("navigation", { name: "Main" });
  await nav.getByRole("link", { name: "Tasks" }).waitFor();
  const links = await nav.getByRole("link").evaluateAll((as) => as.map((a) => ({ name: a.textContent.trim(), path: new URL(a.href).pathname })));
  const data = { "/tasks": "Prune the pear trees", "/captures": "Buy grafting wax", "/missions": "Replant the orchard", "/entities": "Outage Orchard" };
  const views = links.map((l) => ({ ...l, data: data[l.path] }));
  views.push({ name: "an entity", path: `/entities/${encodeURIComponent(entity.id)}`, data: "Outage Orchard" });
  assert.ok(views.length >= 12, `the navigation holds ${JSON.stringify(links)}`);
  const state = await first.storageState();

  // One tab per view, each in a context of its own (a browser holds few connections per host).
  const tabs = [];
  for (const view of views) {
    const context = await browser.newContext({ viewport: { width: 1200, height: 900 }, storageState: state });
    const page = await context.newPage();
    const failed = { n: 0, asked: 0 };
    // A read of the page's own failed (not the change stream, which the page itself gives up on).
    page.on("requestfailed", (r) => !r.url().includes("/api/events") && failed.n++);
    page.on("request", (r) => r.url().includes("/api/") && !r.url().includes("/api/events") && failed.asked++);
    await page.goto(base + "/today");
    await page.getByRole("heading", { name: "Today", level: 1 }).waitFor();
    tabs.push({ view, page, failed });
  }
  // Into each view while the gateway is away, by the page's own links (the page is not reloaded),
  // from a page that loads nothing.
  const goTo = (t, path) =>
    t.page.evaluate((to) => {
      history.pushState(null, "", to);
      dispatchEvent(new PopStateEvent("popstate"));
    }, path);
  const goNowhere = async () => {
    for (const t of tabs) await goTo(t, "/nowhere");
    for (const t of tabs) await t.page.getByRole("heading", { name: "Page not found" }).waitFor();
  };
  const goEverywhere = async () => {
    for (const t of tabs) {
      t.failed.n = 0;
      t.failed.asked = 0;
      await t.page.evaluate((path) => {
        history.pushState(null, "", path);
        dispatchEvent(new PopStateEvent("popstate"));
      }, t.view.path);
    }
    // Each view is drawn, so what it asks for on showing has been asked.
    for (const t of tabs) await t.page.locator("main h1").first().waitFor();
    for (const t of tabs) await t.page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  };
  const recovery = async (what) => {
    const back = Date.now();
    const took = [];
    await Promise.all(
      tabs.map(async (t) => {
        await eventually(`${t.view.name} shows its data again after ${what}`, () => showsItsData(t.page, t.view));
        took.push(`${t.view.name} ${((Date.now() - back) / 1000).toFixed(1)} s`);
      }),
    );
    console.log(`after ${what}, each view showed its data again by itself in: ${took.join(", ")}`);
  };

  // ---- Stopped, then started again on another port behind the same address.
  await goNowhere();
  await stopGateway(gateway);
  await goEverywhere();
  await Promise.all(tabs.map((t) => eventually(`${t.view.name} met the stopped gateway`, () => t.failed.n > 0 || t.failed.asked === 0)));
  gateway = await start();
  relay.target = gateway.port;
  await recovery("a stop and a start");

  // ---- Hung past every wait of the page, then going on.
  await goNowhere();
  gateway.child.kill("SIGSTOP");
  try {
    await goEverywhere();
    // A view that asks nothing (the voice page) has nothing to give up on.
    await Promise.all(
      tabs.map((t) => eventually(`${t.view.name} gave up waiting for the hung gateway`, () => t.failed.n > 0 || t.failed.asked === 0)),
    );
  } finally {
    gateway.child.kill("SIGCONT");
  }
  await recovery("a hang");
  for (const t of tabs) await t.page.context().close();

  // ---- One press, one task: pressed on a hung gateway, another page and back, pressed again.
  const page = signIn;
  const watch = watchPage(page, [base]);
  await page.goto(base + "/tasks");
  const form = page.getByRole("form", { name: "New task" });
  await form.getByLabel("Title").fill("Stake the young trees");
  gateway.child.kill("SIGSTOP");
  try {
    await form.getByRole("button", { name: "Create task" }).click();
    await form.getByRole("status").filter({ hasText: "Creating “Stake the young trees”" }).waitFor();
    await nav.getByRole("link", { name: "Captures" }).click();
    await page.getByRole("heading", { name: "Captures", level: 1 }).waitFor();
    await nav.getByRole("link", { name: "Tasks" }).click();
    await form.getByRole("status").filter({ hasText: "Creating “Stake the young trees”: it is on its way" }).waitFor();
    assert.equal(await form.getByRole("button", { name: /^Creating/ }).isDisabled(), true, "the form offers a second create while the first is on its way");
    assert.equal(await form.getByLabel("Title").inputValue(), "", "the sent draft is still in the form");
    await form.getByRole("button", { name: /^Creating/ }).click({ force: true, trial: false }).catch(() => {});
  } finally {
    gateway.child.kill("SIGCONT");
  }
  await form.getByRole("status").filter({ hasText: "Created “Stake the young trees”." }).waitFor();
  const staked = (await ok(base, "GET", "/api/tasks?limit=200", token)).items.filter((t) => t.title === "Stake the young trees");
  assert.equal(staked.length, 1, `the one press made ${staked.length} tasks`);
  // Each create carries a key of its own.
  const keys = [];
  page.on("request", (r) => r.method() === "POST" && r.url().endsWith("/api/tasks") && keys.push(r.headers()["idempotency-key"]));
  for (const title of ["Mulch the beds", "Net the cherries"]) {
    await form.getByLabel("Title").fill(title);
    await form.getByRole("button", { name: "Create task" }).click();
    await form.getByRole("status").filter({ hasText: `Created “${title}”.` }).waitFor();
  }
  assert.equal(keys.length, 2);
  assert.ok(keys.every((k) => /^[0-9a-f]{32}$/.test(k)) && keys[0] !== keys[1], `keys sent: ${JSON.stringify(keys)}`);

  // ---- Chat: left alone for a minute it asks at most twice; a turn on the laptop shows on the phone.
  const laptop = page;
  await nav.getByRole("link", { name: "Chat" }).click();
  model.script.push({ events: [textEvent("Start with the pears."), finishEvent("stop")], forMessage: "Which trees first?" });
  await laptop.getByRole("textbox", { name: "Message" }).fill("Which trees first?");
  await laptop.getByRole("button", { name: "Send" }).click();
  const laptopTalk = laptop.getByRole("list", { name: "Conversation", exact: true });
  await laptopTalk.getByText("Start with the pears.").waitFor();
  await laptop.getByRole("button", { name: "Send" }).waitFor();

  const phoneContext = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, storageState: state });
  const phone = await phoneContext.newPage();
  const phoneWatch = watchPage(phone, [base]);
  const phoneStreams = [];
  phone.on("request", (r) => r.url().includes("/api/events") && phoneStreams.push(r.url()));
  await phone.goto(base + "/chat");
  await phone.getByRole("heading", { name: "Chat" }).waitFor();
  await phone.getByText(/^Earlier conversations/).click();
  await phone.getByRole("list", { name: "Earlier conversations" }).getByRole("button", { name: "Open: Which trees first?" }).click();
  const phoneTalk = phone.getByRole("list", { name: "Conversation", exact: true });
  await phoneTalk.getByText("Start with the pears.").waitFor();
  // Settled: its first reads are done.
  await eventually("the phone's stream is open", () => phoneStreams.length > 0);
  await eventually("the phone's first reads are done", async () => (await phone.getByText(/^Loading…$/).count()) === 0);
  const asked = [];
  phone.on("request", (r) => asked.push(r.url()));
  const idleFrom = Date.now();
  await new Promise((r) => setTimeout(r, 60_000));
  const idle = asked.filter((u) => u.includes("/api/"));
  console.log(`an open Chat tab left alone for ${((Date.now() - idleFrom) / 1000).toFixed(0)} s asked ${idle.length} times: ${idle.join(", ")}`);
  assert.ok(idle.length <= 2, `an idle Chat tab asked ${idle.length} times in a minute: ${idle.join(", ")}`);

  asked.length = 0;
  model.script.push({ events: [textEvent("Then the cherries."), finishEvent("stop")], forMessage: "And after that?" });
  await laptop.getByRole("textbox", { name: "Message" }).fill("And after that?");
  await laptop.getByRole("button", { name: "Send" }).click();
  await laptopTalk.getByText("Then the cherries.").waitFor();
  const madeAt = Date.now();
  await phoneTalk.getByText("Then the cherries.").waitFor();
  console.log(`a turn made on the laptop showed on the phone ${Date.now() - madeAt} ms after it showed on the laptop`);
  // Told by the stream, the phone reads the list and the conversation once; it asked nothing before.
  const reads = asked.filter((u) => u.includes("/api/"));
  console.log(`the phone read, once told: ${reads.join(", ")}`);
  assert.ok(reads.length <= 3, `the phone asked ${reads.length} times for one turn: ${reads.join(", ")}`);
  // The phone's message goes on from the laptop's turn: the model sees both earlier turns.
  model.script.push({ events: [textEvent("Net them in June."), finishEvent("stop")], forMessage: "When to net them?" });
  await phone.getByRole("textbox", { name: "Message" }).fill("When to net them?");
  await phone.getByRole("button", { name: "Send" }).click();
  await phoneTalk.getByText("Net them in June.").waitFor();
  const sent = JSON.stringify(model.requests.at(-1).messages);
  assert.ok(sent.includes("Which trees first?") && sent.includes("And after that?"), `the phone's message went without the laptop's turns: ${sent.slice(0, 2000)}`);

  // ---- Every view at a phone's width: axe finds nothing, no target is under 24 px.
  const faults = [];
  for (const view of views) {
    await phone.goto(base + view.path);
    await eventually(`${view.name} loads on the phone`, () => showsItsData(phone, view));
    for (const v of await axeViolations(phone)) faults.push(`${view.name}: ${v}`);
    await phone.getByRole("button", { name: "Menu" }).click();
    for (const t of await smallTargets(phone)) faults.push(`${view.name}: under 24 px: ${t}`);
    await phone.keyboard.press("Escape");
  }
  assert.deepEqual(faults, [], "views at 390×844 break accessibility rules or have targets under 24 px");
  assert.deepEqual([...watch.foreign, ...phoneWatch.foreign], [], "the dashboard asked a host other than the gateway");
  assert.deepEqual(phoneWatch.errors, [], "the phone's console showed errors");
}

await runTest(main, () => ({
  browser,
  gateways: { gateway },
  servers: [model?.server, relay?.server],
  folders: [home],
}));
