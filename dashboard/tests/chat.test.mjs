// The chat's conversations in a real browser (Debian's chromium, headless, driven by playwright-core)
// against the real quorvessan-world binary on a loopback port, with a model service on 127.0.0.1:
// two tabs of one browser and a second browser of the same account each see every turn of every
// conversation, after reloads and after signing in again, and an attached file's text reaches the
// model.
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
  finishEvent,
  launchBrowser,
  picture,
  requirements,
  runTest,
  startFakeModel,
  startGateway,
  textEvent,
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
  await phone.getByRole("button", { name: "Sign out", exact: true }).click();
  await phone.waitForURL(base + "/signin");
  assert.equal(await phone.evaluate(() => localStorage.getItem("qv.chats.v2")), null, "the conversations stayed in the browser after signing out");
  await phone.getByLabel("User name").fill(USER);
  await phone.getByLabel("Password").fill(PASSWORD);
  await phone.getByRole("button", { name: "Sign in", exact: true }).click();
  await phone.waitForURL(base + "/today");
  await openChat(phone);
  await seesAll(phone, conversations.slice(0, 2), "the second browser, signed in again");

  await tabA.reload();
  await openChat(tabA);
  await seesAll(tabA, conversations.slice(0, 2), "the first tab after the second browser asked");
  const earlier = tabA.getByRole("list", { name: "Earlier conversations" });
  if (!(await earlier.isVisible())) await tabA.getByText(/^Earlier conversations/).click();
  await earlier.getByRole("button", { name: "Open: What is the gate code?" }).click();
  await tabA.getByRole("list", { name: "Conversation", exact: true }).getByText("It is 4417.", { exact: true }).waitFor();

  for (const w of [watchA, watchB, watchPhone]) {
    assert.deepEqual(w.errors, [], "console errors");
    assert.deepEqual(w.foreign, [], "requests to other hosts");
  }
}

await runTest(main, () => ({ browser, gateways: { gateway }, servers: [model?.server], folders: [home] }));
