// Browser steps for agents and groups, the other ways to make an entity (a web page, the interview),
// one entity's files, workspace, canvas and agent runs, and chat attachments. They run on a gateway
// of their own that may read a loopback page, whose model is the fake one of the main run, and
// whose home holds a fake coding-agent program.
import { createServer } from "node:http";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  claimAndSignIn,
  finishEvent,
  stopGateway,
  textEvent,
  settled,
} from "./harness.mjs";

// A web page on 127.0.0.1 for the gateway to read.
async function startPageServer() {
  const server = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(
      "<!doctype html><html><head><title>Tide Pool Cafe</title></head><body><h1>Tide Pool Cafe</h1>" +
        "<p>A small cafe by the harbour serving soup and bread to fishermen since 1998.</p></body></html>",
    );
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, base: `http://127.0.0.1:${server.address().port}` };
}

// A stand-in for the OpenCode program: it says what it was asked, waits a long time when the task
// says "slow", and finishes.
function writeFakeOpencode(home) {
  const bin = join(home, ".local", "bin");
  mkdirSync(bin, { recursive: true });
  const program = join(bin, "opencode");
  writeFileSync(program, '#!/bin/sh\necho "Looked at: $3"\ncase "$3" in *slow*) sleep 120 ;; esac\necho "Finished."\n');
  chmodSync(program, 0o755);
}

export async function entityAndAgentSteps(t) {
  const { page, ok, call, eventually, token, USER, PASSWORD, model, allowed, setStep, picture, startGateway, gatewayOrigins } = t;
  const home = mkdtempSync(join(tmpdir(), "qv-dashboard-entities-"));
  const pages = await startPageServer();
  let gw;
  try {
    writeFakeOpencode(home);
    const config = join(home, "model.toml");
    writeFileSync(
      config,
      `[llm]\nprovider = "chatlab"\n\n[llm.providers.chatlab]\nbase_url = "${model.base}/v1"\napi_key_env = "QV_TEST_CHAT_KEY"\n`,
    );
    gw = await startGateway(home, ["--config", config], {
      QV_TEST_CHAT_KEY: "sk-chat-test",
      QUORVESSAN_WORLD_TEST_SOURCE_LOOPBACK: "1",
    });
    const base = `http://127.0.0.1:${gw.port}`;
    gatewayOrigins.add(base);
    await claimAndSignIn(page, base, USER, PASSWORD);
    const nav = page.getByRole("navigation", { name: "Main" });

    const entityIds = {};
    entityIds.group = await agentSteps({ page, nav, base, ok, token, allowed, setStep, picture });
    await creationSteps({ page, nav, base, ok, token, allowed, setStep, picture, pages, eventually });
    entityIds.kiln = await entityPageSteps({ page, base, ok, call, token, allowed, setStep, picture, home, eventually });
    await attachmentSteps({ page, nav, model, allowed, setStep, picture });
    await phoneSteps({ page, base, setStep, kilnId: entityIds.kiln, groupId: entityIds.group });
  } catch (err) {
    await picture(page, "entities-agents-failure").catch(() => {});
    if (gw) console.error(`--- entities gateway log (tail)\n${gw.log().split("\n").slice(-40).join("\n")}`);
    throw err;
  } finally {
    pages.server.close();
    // The chat page polls its gateway; left open, it would meet the gateway gone while it stops.
    await page.goto("about:blank").catch(() => {});
    if (gw) await stopGateway(gw);
    rmSync(home, { recursive: true, force: true });
  }
}

// Groups and agents: make a group (a refusal said, the form kept), add an agent to it, write to it.
async function agentSteps({ page, nav, base, ok, token, allowed, setStep, picture }) {
  let step = setStep("agents");
  await nav.getByRole("link", { name: "Agents" }).click();
  await page.waitForURL(base + "/agents");
  await page.getByRole("heading", { name: "Agents", level: 1 }).waitFor();
  await page.getByText("New group").click();
  await page.getByLabel("Group name").fill("Research desk");
  await page.getByLabel("What it does").fill("Finds suppliers and prices");

  step = setStep("agent group refused");
  allowed.push([step, "/api/agent-groups", 409]);
  await page.route("**/api/agent-groups", (route) =>
    route.request().method() === "POST" ? route.fulfill({ status: 409, body: "" }) : route.fallback(),
  );
  await page.getByRole("button", { name: "Make group" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: "Could not make the group. This conflicts with something that already exists." })
    .waitFor();
  assert.equal(await page.getByLabel("Group name").inputValue(), "Research desk");
  await page.unroute("**/api/agent-groups");

  step = setStep("agent group made");
  await page.getByRole("button", { name: "Make group" }).click();
  const groups = page.getByRole("list", { name: "Agent groups" });
  await groups.getByRole("link", { name: "Research desk" }).waitFor();
  const made = (await ok(base, "GET", "/api/agent-groups", token)).find?.((g) => g.name === "Research desk");
  assert.ok(made, "the group is not on the gateway");

  await page.getByText("New agent").click();
  await page.getByLabel("In group").selectOption({ label: "Research desk" });
  await page.getByLabel("Agent name").fill("Scout");
  await page.getByLabel("Role").fill("Finds seed suppliers");
  await page.getByRole("button", { name: "Add agent" }).click();
  await page.getByRole("list", { name: "Agents" }).getByText("Scout").waitFor();
  // The group filter asks the gateway for that group's agents only.
  await page.getByRole("combobox", { name: /^Group/ }).selectOption({ label: "Research desk" });
  await page.getByRole("list", { name: "Agents" }).getByText("Finds seed suppliers").waitFor();
  await picture(page, "agents");

  step = setStep("agent group thread");
  await groups.getByRole("link", { name: "Research desk" }).click();
  await page.waitForURL(`${base}/agents/${made.id}`);
  await page.getByRole("list", { name: "Its agents" }).getByText("Scout").waitFor();
  const box = page.getByLabel("Message to the group");
  await box.fill("Gather the spring catalogues");
  step = setStep("agent message unreachable");
  allowed.push([step, "/send", "ERR_FAILED"]);
  await page.route("**/send", (route) => route.abort("failed"));
  await page.getByRole("button", { name: "Send to the group" }).click();
  await page.getByRole("alert").filter({ hasText: "Could not send the message. Cannot reach the gateway" }).waitFor();
  assert.equal(await box.inputValue(), "Gather the spring catalogues");
  await page.unroute("**/send");
  step = setStep("agent message sent");
  await page.getByRole("button", { name: "Send to the group" }).click();
  await page.getByRole("list", { name: "Messages" }).getByText("Gather the spring catalogues").waitFor();
  assert.equal(await box.inputValue(), "");
  // By keyboard alone: from the box, Tab reaches the button and Enter sends; newest first.
  await box.focus();
  await page.keyboard.type("And the autumn ones");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.getByRole("list", { name: "Messages" }).getByRole("listitem").first().filter({ hasText: "And the autumn ones" }).waitFor();
  const thread = await ok(base, "GET", `/api/agents/${made.id}/messages`, token);
  assert.deepEqual(thread.map((m) => m.text), ["Gather the spring catalogues", "And the autumn ones"]);
  await picture(page, "agent-group");
  return made.id;
}

// An entity made from a loopback web page, and one made by the interview; an unfinished interview
// is listed and can be dropped.
async function creationSteps({ page, nav, base, ok, token, allowed, setStep, picture, pages, eventually }) {
  let step = setStep("entity from a page");
  await nav.getByRole("link", { name: "Entities" }).click();
  await page.waitForURL(base + "/entities");
  const address = page.getByLabel("Web address");

  // Nothing listens at this port: the failure is said and the address stays.
  step = setStep("entity from an unreachable page");
  allowed.push([step, "/api/entity-source-ingest", 502]);
  const closed = createServer();
  await new Promise((r) => closed.listen(0, "127.0.0.1", r));
  const deadPort = closed.address().port;
  await new Promise((r) => closed.close(r));
  await address.fill(`http://127.0.0.1:${deadPort}/about`);
  await page.getByRole("button", { name: "Read the page" }).click();
  const refusal = page.getByRole("alert").filter({
    hasText: "Could not make an entity from that page. A service behind the gateway did not answer properly: The page could not be read",
  });
  await refusal.waitFor();
  assert.equal(await address.inputValue(), `http://127.0.0.1:${deadPort}/about`);

  step = setStep("entity from a page made");
  await address.fill(`${pages.base}/cafe`);
  await page.getByRole("button", { name: "Read the page" }).click();
  await page.getByRole("status").filter({ hasText: "Made from the page:" }).getByRole("link").waitFor();
  await page.getByRole("list", { name: "Entities" }).getByText("Tide Pool Cafe").first().waitFor();
  const listed = await ok(base, "GET", "/api/entities?limit=200", token);
  assert.ok(listed.items.some((e) => e.name === "Tide Pool Cafe"), JSON.stringify(listed.items.map((e) => e.name)));

  step = setStep("interview");
  const interview = page.getByRole("region", { name: "New entity by interview" });
  await interview.getByLabel("Entity to interview about").fill("Lantern Workshop");
  await interview.getByRole("button", { name: "Start the interview" }).click();
  await interview.getByText("Interview for").waitFor();
  const answerBox = interview.getByRole("form", { name: "Answer the question" }).getByRole("textbox");
  await answerBox.fill("We repair and sell oil lanterns.");
  await interview.getByRole("button", { name: "Answer", exact: true }).click();
  await interview.getByText("1 of 7 answered").waitFor();
  // A skipped question counts as no answer; the next question is asked.
  const question = interview.getByRole("form", { name: "Answer the question" }).locator("label").first();
  const asked = await question.innerText();
  await interview.getByRole("button", { name: "Skip this question" }).click();
  await eventually("the next question was asked", async () => (await question.innerText()) !== asked);
  await interview.getByText("1 of 7 answered").waitFor();
  const swatches = interview.getByRole("radio");
  await swatches.nth(1).click();
  await eventually("the colour was chosen", async () => await swatches.nth(1).isChecked());
  await interview.getByRole("button", { name: "Make it now with what it knows" }).click();
  await interview.getByRole("status").filter({ hasText: "Made by the interview:" }).getByRole("link", { name: "Lantern Workshop" }).waitFor();
  await page.getByRole("list", { name: "Entities" }).getByText("Lantern Workshop").waitFor();

  // One left unfinished is listed after a reload and can be dropped.
  step = setStep("interview unfinished");
  await interview.getByLabel("Entity to interview about").fill("Quiet Room");
  await interview.getByRole("button", { name: "Start the interview" }).click();
  await interview.getByText("Interview for").waitFor();
  await page.reload();
  const unfinished = page.getByRole("list", { name: "Unfinished interviews" });
  await unfinished.getByRole("listitem", { name: "Quiet Room" }).getByRole("button", { name: "Drop" }).click();
  await unfinished.getByRole("listitem", { name: "Quiet Room" }).getByRole("button", { name: "Yes, drop it" }).click();
  await unfinished.waitFor({ state: "detached" });
  const sessions = await ok(base, "GET", "/api/entities/conversational/sessions", token);
  assert.ok(!sessions.sessions.some((s) => s.entityName === "Quiet Room"), JSON.stringify(sessions));
  await picture(page, "entities-made");
}

// One entity's files, workspace, canvas and agent runs.
async function entityPageSteps({ page, base, ok, call, token, allowed, setStep, picture, home, eventually }) {
  let step = setStep("entity files");
  const kiln = await ok(base, "POST", "/api/entities", token, { name: "Kiln Studio" });
  const kilnId = kiln.id ?? kiln.entity?.id;
  // With its enrichment queued and no folder decided, it waits on the entities page for a decision.
  await page.goto(`${base}/entities`);
  await page.getByRole("list", { name: "Waiting for a decision" }).getByRole("link", { name: "Kiln Studio" }).click();
  await page.waitForURL(`${base}/entities/${kilnId}`);
  await page.getByRole("heading", { name: "Kiln Studio", level: 1 }).waitFor();
  const files = page.getByRole("region", { name: "Files" });
  await files.getByText("No files yet.").waitFor();
  await files.getByLabel("File to add").setInputFiles({ name: "price-list.txt", mimeType: "text/plain", buffer: Buffer.from("Bowls 12\nCups 8\n") });
  step = setStep("entity file unreachable");
  allowed.push([step, "/files", "ERR_FAILED"]);
  await page.route("**/api/entities/*/files", (route) => (route.request().method() === "POST" ? route.abort("failed") : route.fallback()));
  await files.getByRole("button", { name: "Add file" }).click();
  await files.getByRole("alert").filter({ hasText: "Could not add the file. Cannot reach the gateway" }).waitFor();
  await page.unroute("**/api/entities/*/files");
  step = setStep("entity file added");
  await files.getByRole("button", { name: "Add file" }).click();
  await files.getByRole("list", { name: "Files" }).getByText("price-list.txt").waitFor();
  const stored = await ok(base, "GET", `/api/entities/${kilnId}/files`, token);
  assert.equal(stored.length, 1, JSON.stringify(stored));
  assert.equal(stored[0].size_bytes, 16);

  step = setStep("entity workspace refused");
  const where = page.getByRole("region", { name: "Where its work happens" });
  await where.getByText("Not decided").waitFor();
  allowed.push([step, "/workspace", 400]);
  await where.getByLabel("Point at a folder I already have").check();
  await where.getByRole("textbox", { name: /^Folder/ }).fill("projects/kiln");
  await where.getByRole("button", { name: "Save" }).click();
  await where.getByRole("alert").filter({ hasText: "Could not set where its work happens. The gateway could not use this request: " }).waitFor();
  assert.equal(await where.getByRole("textbox", { name: /^Folder/ }).inputValue(), "projects/kiln");
  step = setStep("entity workspace set");
  const folder = join(home, "kiln-project");
  await where.getByLabel("Start a new project folder").check();
  await where.getByRole("textbox", { name: /^Folder/ }).fill(folder);
  await where.getByRole("button", { name: "Save" }).click();
  await where.getByText("A folder of its own").waitFor();
  await where.getByText(folder, { exact: true }).waitFor();
  const status = await ok(base, "GET", `/api/entities/${kilnId}/workspace`, token);
  assert.equal(status.path, folder);
  assert.equal(status.needsDecision, false);

  step = setStep("entity canvas");
  const canvas = page.getByRole("region", { name: "Canvas" });
  await canvas.getByText("The canvas is empty.").waitFor();
  await canvas.getByText("Add an item").click();
  await canvas.getByRole("textbox", { name: /^Label/ }).fill("Kiln schedule");
  await canvas.getByRole("button", { name: "Add item" }).click();
  const items = canvas.getByRole("list", { name: "Canvas items" });
  await items.getByText("Kiln schedule").waitFor();
  await canvas.getByRole("textbox", { name: /^Label/ }).fill("Glaze order");
  await canvas.getByRole("button", { name: "Add item" }).click();
  await items.getByText("Glaze order").waitFor();
  // A task on the canvas shows the task as it is now.
  await canvas.getByRole("combobox", { name: "Kind", exact: true }).selectOption("task");
  await canvas.getByRole("combobox", { name: /^Which task/ }).selectOption({ label: "Enrich entity: Kiln Studio" });
  await canvas.getByRole("button", { name: "Add item" }).click();
  await items.getByRole("listitem").filter({ hasText: "Enrich entity: Kiln Studio" }).getByText("Task · Queued").waitFor();
  await canvas.getByText("Link two items").click();
  await canvas.getByRole("combobox", { name: "From", exact: true }).selectOption({ label: "Kiln schedule" });
  await canvas.getByRole("combobox", { name: "To", exact: true }).selectOption({ label: "Glaze order" });
  await canvas.getByRole("textbox", { name: /^Link label/ }).fill("before");
  await canvas.getByRole("button", { name: "Link them" }).click();
  const links = canvas.getByRole("list", { name: "Canvas links" });
  await links.getByText("Kiln schedule → Glaze order").waitFor();
  let stored2 = await ok(base, "GET", `/api/canvas?entity_id=${kilnId}`, token);
  assert.equal(stored2.total, 3);
  assert.equal(stored2.items.length, 3);
  assert.equal(stored2.edges.length, 1);
  // A refused removal is said and the item stays.
  step = setStep("entity canvas removal refused");
  allowed.push([step, "/api/canvas/edges/", 500]);
  await page.route("**/api/canvas/edges/*", (route) => route.fulfill({ status: 500, body: "" }));
  await links.getByRole("button", { name: "Remove link: Kiln schedule to Glaze order" }).click();
  await links.getByRole("alert").filter({ hasText: "Could not remove the link. The gateway hit an error while doing this." }).waitFor();
  await page.unroute("**/api/canvas/edges/*");
  step = setStep("entity canvas removed");
  await links.getByRole("button", { name: "Remove link: Kiln schedule to Glaze order" }).click();
  await canvas.getByText("No links between items.").waitFor();
  await items.getByRole("button", { name: "Remove item: Glaze order" }).click();
  await items.getByText("Glaze order").waitFor({ state: "detached" });
  stored2 = await ok(base, "GET", `/api/canvas?entity_id=${kilnId}`, token);
  assert.deepEqual(stored2.items.map((n) => n.live?.title ?? n.label).sort(), ["Enrich entity: Kiln Studio", "Kiln schedule"]);
  assert.equal(stored2.edges.length, 0);
  // A canvas longer than a page: a new item shows on the last page, with the link from an item of
  // the first page; the pager goes back.
  step = setStep("entity canvas pages");
  const first = stored2.items.find((n) => n.label === "Kiln schedule");
  for (let i = 1; i <= 19; i++) {
    await ok(base, "POST", "/api/canvas/nodes", token, { entityId: kilnId, kind: "note", label: `Shelf ${i}`, x: 0, y: 0 });
  }
  await canvas.getByRole("combobox", { name: "Kind", exact: true }).selectOption("note");
  await canvas.getByRole("textbox", { name: /^Label/ }).fill("Shelf 20");
  await canvas.getByRole("button", { name: "Add item" }).click();
  const pages = canvas.getByRole("navigation", { name: "Pages of the canvas's items" });
  await pages.getByText("21–22 of 22").waitFor();
  await items.getByText("Shelf 20").waitFor();
  assert.equal(await items.getByRole("listitem").count(), 2);
  const last = (await ok(base, "GET", `/api/canvas?entity_id=${kilnId}&offset=21`, token)).items[0];
  await ok(base, "POST", "/api/canvas/edges", token, { fromNode: first.id, toNode: last.id });
  await pages.getByRole("button", { name: "Previous" }).click();
  await pages.getByText("1–20 of 22").waitFor();
  await links.getByText("Kiln schedule → an item on another page").waitFor();
  await pages.getByRole("button", { name: "Next" }).click();
  await links.getByText("an item on another page → Shelf 20").waitFor();
  await picture(page, "entity-canvas");

  // Agent runs: one that finishes shows its output; a long one is cancelled; older runs page.
  step = setStep("entity agent runs");
  for (let i = 0; i < 10; i++) {
    await ok(base, "POST", `/api/entities/${kilnId}/agent-runs`, token, { kind: "opencode", prompt: `Early check ${i}`, createTask: false });
  }
  const runs = page.getByRole("region", { name: "Agent runs" });
  await runs.getByText("Start an agent run").click();
  await runs.getByLabel("Program").selectOption("opencode");
  await runs.getByLabel("What it should do").fill("slow: fire the first batch");
  await runs.getByRole("button", { name: "Start the run" }).click();
  const slow = runs.getByRole("listitem", { name: "slow: fire the first batch" });
  await slow.getByRole("button", { name: "Cancel the run" }).click();
  await slow.getByText(/^Cancelled · opencode agent run/).waitFor();
  await slow.getByText("Cancelled by user; the agent process was stopped.").waitFor();
  assert.equal(await slow.getByRole("button", { name: "Cancel the run" }).count(), 0);
  await runs.getByLabel("What it should do").fill("count the glazes");
  await runs.getByRole("button", { name: "Start the run" }).click();
  const quick = runs.getByRole("listitem", { name: "count the glazes" });
  await quick.waitFor();
  await eventually("the quick run finished", async () => {
    const page1 = await ok(base, "GET", `/api/entities/${kilnId}/agent-runs?limit=1`, token);
    return page1.items[0]?.status === "completed";
  });
  // What the run left in its artifact folder is listed with its output and saved through the session.
  const quickRun = (await ok(base, "GET", `/api/entities/${kilnId}/agent-runs?limit=1`, token)).items[0];
  const artifacts = join(home, ".quorvessan-world", "artifacts", quickRun.runId);
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, "glazes.txt"), "Celadon\nTenmoku\n");
  await quick.getByRole("button", { name: "Show output" }).click();
  await quick.getByText("Looked at: count the glazes").waitFor();
  const [download] = await Promise.all([
    page.waitForEvent("download"),
    quick.getByRole("list", { name: "Files it left" }).getByRole("button", { name: "Save glazes.txt" }).click(),
  ]);
  assert.equal(download.suggestedFilename(), "glazes.txt");
  assert.equal(readFileSync(await download.path(), "utf8"), "Celadon\nTenmoku\n");
  // Twelve runs, ten a page: the older ones are on the next page.
  await runs.getByRole("navigation", { name: "Pages of its agent runs" }).getByRole("button", { name: "Next" }).click();
  await runs.getByRole("listitem", { name: "Early check 0" }).waitFor();
  assert.equal(await runs.getByRole("list", { name: "Agent runs" }).getByRole("listitem").count(), 2);
  const cancelled = await call(base, "POST", `/api/entities/${kilnId}/agent-runs/nope/cancel`, token);
  assert.equal(cancelled.status, 404);
  await picture(page, "entity-runs");
  return kilnId;
}

// A file attached to a chat message reaches the model, its text with it; a failed attachment is
// said and the message can still be sent.
async function attachmentSteps({ page, nav, model, allowed, setStep, picture }) {
  let step = setStep("chat attachment refused");
  await nav.getByRole("link", { name: "Chat" }).click();
  const attach = page.getByLabel("Attach a file");
  allowed.push([step, "/api/chat/attachments", 413]);
  await page.route("**/api/chat/attachments", (route) => route.fulfill({ status: 413, body: "" }));
  await attach.setInputFiles({ name: "menu.txt", mimeType: "text/plain", buffer: Buffer.from("Soup of the day\n") });
  await page.getByRole("alert").filter({ hasText: "Could not attach the file. This is too large for the gateway." }).waitFor();
  await page.unroute("**/api/chat/attachments");
  step = setStep("chat attachment");
  await attach.setInputFiles({ name: "menu.txt", mimeType: "text/plain", buffer: Buffer.from("Soup of the day\n") });
  const attached = page.getByRole("list", { name: "Attached files" });
  await attached.getByText("menu.txt").waitFor();
  model.script.push({ events: [textEvent("The menu has soup."), finishEvent("stop")] });
  const before = model.requests.length;
  await page.getByRole("textbox", { name: "Message" }).fill("what is on this menu?");
  await page.getByRole("button", { name: "Send" }).click();
  await page.getByRole("list", { name: "Conversation" }).getByText("The menu has soup.").waitFor();
  await attached.waitFor({ state: "detached" });
  assert.equal(model.requests.length, before + 1);
  const asked = model.requests[before].messages.map((m) => (typeof m.content === "string" ? m.content : JSON.stringify(m.content))).join("\n");
  // The file's text goes with the message; where the gateway keeps it goes nowhere.
  assert.match(asked, /what is on this menu\?\n\nAttached file: menu\.txt\n/);
  assert.match(asked, /Attached file "menu\.txt" \(16 bytes\), its text between the lines:\n-----\nSoup of the day\n\n-----/);
  assert.doesNotMatch(asked, /uploads/);
  assert.doesNotMatch(await page.getByRole("list", { name: "Conversation" }).innerText(), /uploads|kept at/);
  await picture(page, "chat-attachment");
}

// The new pages, full of data, fit a phone's width.
async function phoneSteps({ page, base, setStep, kilnId, groupId }) {
  setStep("phone width, entities and agents");
  await page.setViewportSize({ width: 375, height: 740 });
  for (const path of ["/agents", `/agents/${groupId}`, "/entities", `/entities/${kilnId}`, "/chat"]) {
    await page.goto(base + path);
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    await settled(page);
    const wider = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wider <= 0, `${path} is ${wider} px wider than a phone screen`);
  }
  await page.setViewportSize({ width: 1200, height: 900 });
}
