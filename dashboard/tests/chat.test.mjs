// The chat's conversations in a real browser (Debian's chromium, headless, driven by playwright-core)
// against the real quorvessan-world binary on a loopback port, with a model service on 127.0.0.1:
// two tabs of one browser and a second browser of the same account each see every turn of every
// conversation, after reloads and after signing in again, a turn asked in one browser shows in the
// other with the conversation open and goes to the model with the next turn asked there, and an
// attached file's text reaches the model. A person who signed up makes a task, a capture's task, a
// chat task and a reminder with every default as the pages set it, and what they type in a new-item
// form is still there after another page and a reload.
//
//   QV_WORLD_BINARY=build/gateway/quorvessan-world node dashboard/tests/chat.test.mjs
//
// Exits 77 (skipped) when something it needs is not on this machine.

import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  claimAndSignIn,
  eventually,
  finishEvent,
  launchBrowser,
  picture,
  requirements,
  runTest,
  startFakeModel,
  startGateway,
  textEvent,
  toolEvent,
  ok,
  watchPage,
} from "./harness.mjs";

const { chromiumPath, chromium } = requirements();

const USER = "operator";
const PASSWORD = "Quiet-Harbor-Lantern-93!";
const home = mkdtempSync(join(tmpdir(), "qv-dashboard-chats-"));
let gateway;
let model;
let browser;

const reply = (text) => model.script.push({ events: [textEvent(text), finishEvent("stop")] });

async function openChat(page) {
  await page.goto(new URL("/chat", page.url()).href);
  await page.getByRole("heading", { name: "Chat" }).waitFor();
}

async function ask(page, question, answer) {
  reply(answer);
  await page.getByRole("textbox", { name: "Message" }).fill(question);
  await page.getByRole("button", { name: "Send" }).click();
  await page.getByRole("list", { name: "Conversation", exact: true }).getByText(answer).waitFor();
  await page.getByRole("button", { name: "Send" }).waitFor();
}

// Every conversation in `expected` (its turns as [question, answer] pairs) is on the page: the open
// one or one of the earlier ones, whole once opened.
async function seesAll(page, expected, where) {
  for (const turns of expected) {
    const title = turns[0][0].split("\n")[0];
    const conversation = page.getByRole("list", { name: "Conversation", exact: true });
    if ((await conversation.locator(".asked", { hasText: title }).count()) === 0) {
      const earlier = page.getByRole("list", { name: "Earlier conversations" });
      if (!(await earlier.isVisible())) await page.getByText(/^Earlier conversations/).click();
      await earlier.getByRole("button", { name: `Open: ${title}` }).click().catch(async (e) => {
        console.error(where, await page.locator("main").innerText().catch(() => ""), await page.evaluate(() => localStorage.getItem("qv.chats.v2")));
        throw e;
      });
    }
    for (const [q, a] of turns) {
      await conversation.locator(".asked", { hasText: q }).waitFor().catch(() => {
        throw new Error(`${where}: "${q}" is not in its conversation`);
      });
      await conversation.locator(".said", { hasText: a }).waitFor().catch(() => {
        throw new Error(`${where}: the answer "${a}" is not in its conversation`);
      });
    }
    assert.equal(await conversation.locator(".asked").count(), turns.length, `${where}: ${title}`);
  }
}

async function main() {
  model = await startFakeModel();
  const config = join(home, "chat.toml");
  writeFileSync(config, `[llm]\nprovider = "chatlab"\n\n[llm.providers.chatlab]\nbase_url = "${model.base}/v1"\napi_key_env = "QV_TEST_CHAT_KEY"\n`);
  gateway = await startGateway(home, ["--config", config], { QV_TEST_CHAT_KEY: "sk-chat-test" });
  const base = `http://127.0.0.1:${gateway.port}`;
  browser = await launchBrowser(chromium, chromiumPath);

  // Two tabs of one browser, each asking in a conversation of its own, and one asking again in the
  // other's: nothing one writes is lost by the other.
  const first = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const tabA = await first.newPage();
  const watchA = watchPage(tabA, [base]);
  await claimAndSignIn(tabA, base, USER, PASSWORD);
  const tabB = await first.newPage();
  const watchB = watchPage(tabB, [base]);
  await tabB.goto(base + "/chat");
  await openChat(tabA);
  await ask(tabA, "Which beds get the tomatoes?", "The two by the south fence.");
  await ask(tabB, "When does the roofer come?", "Thursday at nine.");
  await ask(tabA, "And the basil?", "Beside the tomatoes.");
  await ask(tabB, "Bring what for the roofer?", "The ladder key.");
  const conversations = [
    [
      ["Which beds get the tomatoes?", "The two by the south fence."],
      ["And the basil?", "Beside the tomatoes."],
    ],
    [
      ["When does the roofer come?", "Thursday at nine."],
      ["Bring what for the roofer?", "The ladder key."],
    ],
  ];
  await seesAll(tabA, conversations, "the first tab");
  await seesAll(tabB, conversations, "the second tab");
  await picture(tabB, "chat-two-tabs");
  await tabA.reload();
  await tabB.reload();
  await seesAll(tabA, conversations, "the first tab, reloaded");
  await seesAll(tabB, conversations, "the second tab, reloaded");

  // A second browser of the same account finds them on the gateway, and adds one of its own that
  // the first browser then shows too.
  const second = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const phone = await second.newPage();
  const watchPhone = watchPage(phone, [base]);
  await phone.goto(base + "/signin");
  await phone.getByLabel("User name").fill(USER);
  await phone.getByLabel("Password").fill(PASSWORD);
  await phone.getByRole("button", { name: "Sign in", exact: true }).click();
  await phone.waitForURL(base + "/today");
  await openChat(phone);
  await seesAll(phone, conversations, "the second browser");
  await phone.getByRole("button", { name: "New conversation" }).click();

  // An attached text file's text goes to the model with the message; the page names the file only.
  await phone.getByLabel("Attach a file").setInputFiles({ name: "gate.txt", mimeType: "text/plain", buffer: Buffer.from("The gate code is 4417.\n") });
  await phone.getByRole("list", { name: "Attached files" }).getByText("gate.txt").waitFor();
  // A text file over 64 KB reaches the model by its name only, and the page says so for that file.
  await phone.getByLabel("Attach a file").setInputFiles({ name: "ledger.txt", mimeType: "text/plain", buffer: Buffer.alloc(70 * 1024, "a") });
  const files = phone.getByRole("list", { name: "Attached files" });
  const tooLarge = "Larger than 64 KB: the assistant is told only its name, not its text.";
  await files.getByRole("listitem").filter({ hasText: "ledger.txt" }).getByText(tooLarge).waitFor();
  assert.equal(await files.getByRole("listitem").filter({ hasText: "gate.txt" }).getByText(tooLarge).count(), 0);
  await phone.getByRole("button", { name: "Leave out ledger.txt" }).click();
  await files.getByText("ledger.txt").waitFor({ state: "detached" });
  await phone.getByText("The assistant reads the text of text files up to 64 KB").waitFor();
  const before = model.requests.length;
  await ask(phone, "What is the gate code?", "It is 4417.");
  const sent = model.requests[before].messages.at(-1).content;
  assert.match(sent, /^What is the gate code\?\n\nAttached file: gate\.txt\n\nAttached file "gate\.txt" \(23 bytes\), its text between the lines:\n-----\nThe gate code is 4417\.\n/);
  assert.doesNotMatch(JSON.stringify(model.requests[before]), /uploads/);
  const shown = await phone.getByRole("list", { name: "Conversation", exact: true }).innerText();
  assert.match(shown, /Attached file: gate\.txt/);
  assert.doesNotMatch(shown, /uploads|kept at/);
  await picture(phone, "chat-second-browser");
  conversations.push([["What is the gate code?\n\nAttached file: gate.txt", "It is 4417."]]);

  // Signing out leaves nothing in the browser; signing in again brings every conversation back.
  // The open chat reads the account's conversations again when its tab comes back into view: that
  // request is held on its way until the person has signed out and in again, and its 401 (for the
  // ended session, logged by the browser) must not end the new one.
  watchPhone.at("signing out");
  watchPhone.allow("/api/chat/sessions?limit=", 401);
  let hold;
  const pollHeld = new Promise((resolve) => (hold = resolve));
  const followPoll = (url) => url.pathname === "/api/chat/sessions" && url.search.startsWith("?limit=");
  // The first read is held; any later one goes on.
  await phone.route(followPoll, (route) => {
    if (!hold) return route.continue();
    hold(route);
    hold = null;
  });
  // As the browser fires it, at the document and bubbling up to the window.
  await phone.evaluate(() => document.dispatchEvent(new Event("visibilitychange", { bubbles: true })));
  const stale = await pollHeld;
  await phone.getByRole("button", { name: "Sign out", exact: true }).click();
  await phone.waitForURL(base + "/signin");
  assert.equal(await phone.evaluate(() => localStorage.getItem("qv.chats.v2")), null, "the conversations stayed in the browser after signing out");
  await phone.getByLabel("User name").fill(USER);
  await phone.getByLabel("Password").fill(PASSWORD);
  await phone.getByRole("button", { name: "Sign in", exact: true }).click();
  await phone.waitForURL(base + "/today");
  const refused = phone.waitForEvent("requestfinished", (r) => r === stale.request());
  await stale.continue();
  assert.equal((await (await refused).response()).status(), 401);
  // The page reads the answer's body in a task of its own after it has come.
  await phone.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  assert.notEqual(await phone.evaluate(() => localStorage.getItem("qv.session")), null, "the ended session's late 401 signed the new session out");
  await phone.unroute(followPoll);
  watchPhone.at("signed in again");
  await openChat(phone);
  await seesAll(phone, conversations.slice(0, 2), "the second browser, signed in again");

  await tabA.reload();
  await openChat(tabA);
  await seesAll(tabA, conversations.slice(0, 2), "the first tab after the second browser asked");
  const earlier = tabA.getByRole("list", { name: "Earlier conversations" });
  if (!(await earlier.isVisible())) await tabA.getByText(/^Earlier conversations/).click();
  await earlier.getByRole("button", { name: "Open: What is the gate code?" }).click();
  await tabA.getByRole("list", { name: "Conversation", exact: true }).getByText("It is 4417.", { exact: true }).waitFor();

  // The phone and the first tab on one conversation: what either asks shows on the other, and goes
  // to the model with the other's turns.
  await openChat(phone);
  const phoneEarlier = phone.getByRole("list", { name: "Earlier conversations" });
  if (!(await phoneEarlier.isVisible())) await phone.getByText(/^Earlier conversations/).click();
  await phoneEarlier.getByRole("button", { name: "Open: What is the gate code?" }).click();
  await phone.getByRole("list", { name: "Conversation", exact: true }).getByText("It is 4417.", { exact: true }).waitFor();
  const onTab = tabA.getByRole("list", { name: "Conversation", exact: true });
  await ask(phone, "And the shed's code?", "The shed has no lock.");
  await onTab.getByText("The shed has no lock.", { exact: true }).waitFor();
  assert.equal(await onTab.locator(".asked").count(), 2, "the first tab shows the phone's turn once");
  const asked = model.requests.length;
  await ask(tabA, "Who has the gate key?", "The neighbour.");
  const history = model.requests[asked].messages.map((m) => m.content).join("\n");
  assert.match(history, /And the shed's code\?/, "the phone's question went to the model with the first tab's next turn");
  assert.match(history, /The shed has no lock\./, "the phone's answer went to the model with the first tab's next turn");
  await phone.getByRole("list", { name: "Conversation", exact: true }).getByText("The neighbour.", { exact: true }).waitFor();

  await olderSteps(tabA, base);
  await memberSteps(base);

  for (const w of [watchA, watchB, watchPhone]) {
    assert.deepEqual(w.errors, [], "console errors");
    assert.deepEqual(w.foreign, [], "requests to other hosts");
  }
}

// A year of conversations, more than the gateway lists at once: the oldest is still reached
// from the page, and reopened whole.
async function olderSteps(page, base) {
  const session = await page.evaluate(() => localStorage.getItem("qv.session"));
  const count = 300;
  // Made a few at a time, in order of their numbers: "Old conversation 1" is the oldest of them.
  await ok(base, "POST", "/api/capture/chat", session, { message: "Old conversation 1", sessionId: "old-1", scope: "workspace" });
  for (let from = 2; from <= count; from += 10) {
    const batch = [];
    for (let i = from; i < from + 10 && i <= count; i++) {
      batch.push(ok(base, "POST", "/api/capture/chat", session, { message: `Old conversation ${i}`, sessionId: `old-${i}`, scope: "workspace" }));
    }
    await Promise.all(batch);
  }
  const kept = (await ok(base, "GET", "/api/chat/sessions?limit=1", session)).total;
  assert.ok(kept > 50 + 1, `${kept} conversations kept`);
  await page.reload();
  await openChat(page);
  await page.getByText(`Earlier conversations (${kept - 1})`).click();
  const earlier = page.getByRole("list", { name: "Earlier conversations" });
  const oldest = earlier.getByRole("button", { name: "Open: Old conversation 1", exact: true });
  const pages = page.getByRole("navigation", { name: "Pages of earlier conversations" });
  for (let step = 0; (await oldest.count()) === 0; step++) {
    assert.ok(step < kept, "the oldest conversation is never listed");
    const next = pages.getByRole("button", { name: "Next" });
    if (await next.isEnabled()) await next.click();
    else {
      await page.getByRole("button", { name: "List older conversations" }).click();
      await page.getByRole("button", { name: "Listing…" }).waitFor({ state: "detached" });
    }
  }
  await oldest.click();
  await page.getByRole("list", { name: "Conversation", exact: true }).locator(".asked", { hasText: "Old conversation 1" }).waitFor();
  // The conversations of the steps before are older still: listing goes on to the first, then
  // offers no more.
  const listOlder = page.getByRole("button", { name: "List older conversations" });
  for (let step = 0; (await listOlder.count()) > 0; step++) {
    assert.ok(step < kept, "older conversations are offered past the oldest");
    await listOlder.click();
    await page.getByRole("button", { name: "Listing…" }).waitFor({ state: "detached" });
  }
}

// A second person, signed up on this gateway: their workspace takes no task without an entity, so
// every page sends what they make to their personal space unless they choose another, and says so.
async function memberSteps(base) {
  const password = "Copper-Meadow-Signal-58";
  const made = await ok(base, "POST", "/api/auth/register", null, { username: "rosalind", password });
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  // Every request refused (a 4xx or 5xx) is a console error here, so none is allowed.
  const watch = watchPage(page, [base]);
  await page.goto(base + "/signin");
  await page.getByLabel("User name").fill("rosalind");
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(base + "/today");
  const me = await ok(base, "GET", "/api/auth/me", made.token);
  assert.notEqual(me.workspaceId, "default");
  const personal = (await ok(base, "GET", "/api/entities?limit=200", made.token)).items.find((e) => e.isPersonal && e.personalUserId === me.userId);
  assert.ok(personal, "the new account has no personal space");
  const nav = page.getByRole("navigation", { name: "Main" });
  const tasksOf = async () => (await ok(base, "GET", "/api/tasks?limit=200", made.token)).items;

  // Tasks: the form names where the task goes before it is sent, and what is typed outlives another
  // page and a reload.
  watch.at("member task");
  await nav.getByRole("link", { name: "Tasks" }).click();
  const form = page.getByRole("form", { name: "New task" });
  await form.getByText("The task goes to your personal space").waitFor();
  assert.equal(await form.getByLabel("For entity").locator("option:checked").innerText(), "Personal (your own space)");
  await form.getByLabel("Title").fill("Water the seedlings");
  await form.getByLabel(/^Details/).fill("The tray by the window");
  await nav.getByRole("link", { name: "Captures" }).click();
  const note = page.getByRole("form", { name: "Note something" }).getByLabel("Note");
  await note.fill("Order more potting soil");
  await nav.getByRole("link", { name: "Tasks" }).click();
  assert.equal(await form.getByLabel("Title").inputValue(), "Water the seedlings", "the task's title was lost on another page");
  await page.reload();
  assert.equal(await form.getByLabel("Title").inputValue(), "Water the seedlings", "the task's title was lost in a reload");
  assert.equal(await form.getByLabel(/^Details/).inputValue(), "The tray by the window");
  await form.getByRole("button", { name: "Create task" }).click();
  await form.getByRole("status").filter({ hasText: "Created “Water the seedlings”." }).waitFor();
  assert.equal(await form.getByLabel("Title").inputValue(), "", "a task made stays in the form");
  assert.equal((await tasksOf()).find((t) => t.title === "Water the seedlings")?.entity_id, personal.id);

  // Captures: the note typed before is still there; made into a task by "Make a task", and another
  // by Interpret, each into the personal space.
  watch.at("member captures");
  await nav.getByRole("link", { name: "Captures" }).click();
  assert.equal(await note.inputValue(), "Order more potting soil", "the note was lost on another page");
  await page.getByRole("button", { name: "Keep it" }).click();
  const soil = page.getByRole("list", { name: "Captures" }).getByRole("listitem").filter({ hasText: "Order more potting soil" });
  await soil.getByRole("button", { name: "Make a task", exact: true }).click();
  await soil.getByText("The task goes to your personal space").waitFor();
  await soil.getByRole("button", { name: "Make the task" }).click();
  await page.getByRole("status").filter({ hasText: "Task made: Order more potting soil." }).waitFor();
  assert.equal((await tasksOf()).find((t) => t.title === "Order more potting soil")?.entity_id, personal.id);
  await ok(base, "POST", "/api/captures", made.token, { raw_text: "fix the squeaky greenhouse door", source: "dashboard" });
  await page.reload();
  const door = page.getByRole("list", { name: "Captures" }).getByRole("listitem").filter({ hasText: "fix the squeaky greenhouse door" });
  const reading = {
    intent: "create_task",
    confidence: 0.9,
    entityMatch: null,
    candidateEntityIds: [],
    clarifyingQuestion: null,
    draft: { taskTitle: "Oil the greenhouse door", taskBody: null },
  };
  model.script.push({ events: [textEvent(JSON.stringify(reading)), finishEvent("stop")] });
  await door.getByRole("button", { name: "Interpret", exact: true }).click();
  const read = door.getByRole("group", { name: /^Read as: / });
  await read.getByText("The task goes to your personal space").waitFor();
  await read.getByRole("button", { name: "Make this task" }).click();
  await page.getByRole("status").filter({ hasText: "Task made: Oil the greenhouse door." }).waitFor();
  assert.equal((await tasksOf()).find((t) => t.title === "Oil the greenhouse door")?.entity_id, personal.id);

  // Chat: about the personal space unless the person chooses; a task and a reminder it makes land there.
  watch.at("member chat");
  await nav.getByRole("link", { name: "Chat" }).click();
  const about = page.getByLabel("About");
  await eventually("the chat is about the personal space", async () => (await about.inputValue()) === personal.id);
  await page.getByText("Tasks and reminders it makes go to your personal space").waitFor();
  model.script.push({ events: [toolEvent("call_t", "create_task", { title: "Repot the fern" }), finishEvent("tool_calls")] });
  model.script.push({ events: [toolEvent("call_r", "set_reminder", { what: "feed the fish", in_minutes: 90 }), finishEvent("tool_calls")] });
  await ask(page, "Make a task to repot the fern and remind me to feed the fish", "Both done.");
  const did = page.getByRole("list", { name: "What it did" });
  await did.getByRole("listitem").nth(1).waitFor();
  assert.equal(await did.locator(".failed").count(), 0, await did.innerText());
  const tasks = await tasksOf();
  assert.equal(tasks.find((t) => t.title === "Repot the fern")?.entity_id, personal.id);
  assert.equal(tasks.find((t) => t.task_kind === "reminder" && t.title.includes("feed the fish"))?.entity_id, personal.id);

  assert.deepEqual(watch.errors, [], "requests refused or console errors for the new account");
  assert.deepEqual(watch.foreign, []);
  await context.close();
}

await runTest(main, () => ({ browser, gateways: { gateway }, servers: [model?.server], folders: [home] }));
