// The dashboard a person can live in, in a real browser against the real binary: unknown /api paths
// answer 404 JSON, assets come compressed and cached; a first visit opens on the first-run step; a
// draft is kept across an ended session and a refused request's reason is shown whole; Today's cards
// and the title follow the feed without a reload, with a browser notification; the chat keeps its
// conversation across navigation and reload, reopens an earlier one, renders Markdown without HTML,
// links what a tool made and says why a tool failed; the voice page talks through the gateway's voice
// socket with the microphone (a fake capture device playing a generated file) to a loopback live model.
//
//   QV_WORLD_BINARY=build/gateway/quorvessan-world node dashboard/tests/live.test.mjs

import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  axeViolations,
  claimAndSignIn,
  dashboard,
  eventually,
  finishEvent,
  launchBrowser,
  ok,
  patience,
  picture,
  requirements,
  runTest,
  startFakeLiveModel,
  startFakeModel,
  startGateway,
  textEvent,
  token,
  toolEvent,
  watchPage,
} from "./harness.mjs";

const { chromiumPath, chromium } = requirements();

const home = mkdtempSync(join(tmpdir(), "qv-dashboard-live-"));
const keylessHome = mkdtempSync(join(tmpdir(), "qv-dashboard-keyless-"));
let gateway;
let model;
let liveModel;
let browser;
let voiceBrowser;
let keylessGateway;

const USER = "operator";
const PASSWORD = "Amber-Willow-Signal-71!";

// A mono 16-bit WAV file of `seconds` at `rate`, the sum of the given tones (frequency, amplitude).
function toneWav(path, rate, seconds, tones) {
  const n = Math.round(rate * seconds);
  const wav = Buffer.alloc(44 + n * 2);
  wav.write("RIFF", 0);
  wav.writeUInt32LE(36 + n * 2, 4);
  wav.write("WAVEfmt ", 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(rate, 24);
  wav.writeUInt32LE(rate * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write("data", 36);
  wav.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    const v = tones.reduce((sum, [f, a]) => sum + a * Math.sin((2 * Math.PI * f * i) / rate), 0);
    wav.writeInt16LE(Math.round(v * 32767), 44 + i * 2);
  }
  writeFileSync(path, wav);
}

// The amplitude of frequency `f` in 16-bit PCM samples at `rate` (Goertzel), 1 for a full-scale sine.
function toneLevel(samples, rate, f) {
  const k = (2 * Math.cos((2 * Math.PI * f) / rate));
  let s1 = 0;
  let s2 = 0;
  for (const x of samples) {
    const s0 = x / 32768 + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (2 * Math.sqrt(Math.max(0, s1 * s1 + s2 * s2 - k * s1 * s2))) / samples.length;
}

// One GET as bytes on the wire (no decompression), with the answer's headers.
function rawGet(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { headers }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on("error", reject);
    req.end();
  });
}

async function main() {
  model = await startFakeModel();
  const config = join(home, "live.toml");
  writeFileSync(config, `[llm]\nprovider = "chatlab"\n\n[llm.providers.chatlab]\nbase_url = "${model.base}/v1"\napi_key_env = "QV_TEST_CHAT_KEY"\n`);
  liveModel = await startFakeLiveModel();
  gateway = await startGateway(home, ["--config", config], {
    QV_TEST_CHAT_KEY: "sk-live-test",
    GEMINI_API_KEY: "gm-live-test",
    QUORVESSAN_WORLD_GEMINI_LIVE_URL: liveModel.base,
  });
  const base = `http://127.0.0.1:${gateway.port}`;

  // ---- The gateway: an unknown /api path is the API's 404 in JSON, with or without a token.
  for (const [method, path, bearer] of [
    ["GET", "/api/nope", null],
    ["GET", "/api/nope", token],
    ["POST", "/api/tasks/x/nothing-here", token],
    ["DELETE", "/api/nope", null],
  ]) {
    const r = await fetch(base + path, { method, headers: bearer ? { Authorization: `Bearer ${bearer}` } : {} });
    assert.equal(r.status, 404, `${method} ${path}`);
    assert.match(r.headers.get("content-type") ?? "", /^application\/json/, `${method} ${path}`);
    assert.equal((await r.json()).error, `No such API route: ${method} ${path}`);
  }
  // The page is asked for every time; its hashed assets are kept a year and sent as stored gzip.
  const shell = await rawGet(base + "/");
  assert.equal(shell.headers["cache-control"], "no-cache");
  const script = /src="(\/assets\/[^"]+\.js)"/.exec(shell.body.toString())?.[1];
  assert.ok(script, "the page names no script under /assets/");
  const packed = await rawGet(base + script, { "Accept-Encoding": "gzip, deflate, br" });
  assert.equal(packed.status, 200);
  assert.equal(packed.headers["content-encoding"], "gzip");
  assert.equal(packed.headers["cache-control"], "public, max-age=31536000, immutable");
  const onDisk = readFileSync(join(dashboard, "build", script.slice(1)));
  assert.ok(packed.body.length < onDisk.length / 2, `gzip sent ${packed.body.length} of ${onDisk.length} bytes`);
  const plain = await rawGet(base + script);
  assert.equal(plain.headers["content-encoding"], undefined);
  assert.equal(plain.body.length, onDisk.length);

  // The start-up log says where the dashboard is and what its first run asks for.
  assert.match(gateway.log(), new RegExp(`Dashboard: http://localhost:${gateway.port}/`));

  browser = await launchBrowser(chromium, chromiumPath);
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  // Browser notifications, allowed, recorded as they are raised.
  await context.addInitScript(() => {
    window.__notes = [];
    class Recorded {
      static permission = "granted";
      static requestPermission() {
        return Promise.resolve("granted");
      }
      constructor(title, options) {
        window.__notes.push(`${title}: ${options?.body ?? ""}`);
      }
    }
    window.Notification = Recorded;
  });
  const page = await context.newPage();
  const watch = watchPage(page, [base]);

  // ---- First visit: no account yet, so the page opens on the first-run step.
  watch.at("first visit");
  await page.goto(base + "/");
  await page.waitForURL(base + "/signin");
  await page.getByRole("heading", { name: "Set up the local operator" }).waitFor();
  await page.getByLabel("Gateway token").waitFor();
  assert.equal(await page.getByLabel("User name").count(), 0, "the first visit shows a form for an account that does not exist");
  await picture(page, "live-first-visit");
  // Someone who has an account elsewhere can still reach the form.
  await page.getByRole("button", { name: "I already have a user name and password" }).click();
  await page.getByLabel("User name").waitFor();

  const local = await ok(base, "POST", "/api/auth/local-session", token);
  await ok(base, "POST", "/api/auth/claim", local.token, { username: USER, password: PASSWORD });
  // The operator's own personal space holds the approvals below (a new entity's enrichment would ask
  // the scripted model in the middle of the chat).
  const entityId = (await ok(base, "GET", "/api/entities?limit=200", token)).items[0]?.id;
  assert.ok(entityId, "no entity to hold an approval");
  // Once set up, a visit opens on sign-in.
  await page.goto(base + "/signin");
  await page.getByRole("heading", { name: "Sign in to Quorvessan" }).waitFor();
  await page.getByLabel("User name").fill(USER);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(base + "/today");

  // ---- Nothing typed is lost: a refusal's whole reason, then a session that ends under a draft.
  watch.at("refused in full");
  const nav = page.getByRole("navigation", { name: "Main" });
  await nav.getByRole("link", { name: "Tasks" }).click();
  const newTask = page.getByRole("form", { name: "New task" });
  await newTask.getByLabel("Title").fill("Draft kept across sign-in");
  await newTask.getByLabel("Priority").selectOption("high");
  const reason = `${"the title clashes with a task kept for the spring audit; ".repeat(8)}rename it and try again (END)`;
  assert.ok(reason.length > 400);
  watch.allow("/api/tasks", 422);
  await page.route("**/api/tasks", (route) =>
    route.request().method() === "POST" ? route.fulfill({ status: 422, contentType: "text/plain", body: reason }) : route.fallback(),
  );
  await newTask.getByRole("button", { name: "Create task" }).click();
  await newTask.getByRole("alert").filter({ hasText: "rename it and try again (END)" }).waitFor();
  await page.unroute("**/api/tasks");

  watch.at("session ends under a draft");
  watch.allow("/api/", 401);
  const session = await page.evaluate(() => localStorage.getItem("qv.session"));
  await ok(base, "POST", "/api/auth/logout", session);
  await newTask.getByRole("button", { name: "Create task" }).click();
  const again = page.getByRole("dialog", { name: "Sign in again" });
  await again.getByRole("heading", { name: "Sign in again" }).waitFor();
  await picture(page, "live-sign-in-again");
  await again.getByLabel("User name").fill(USER);
  await again.getByLabel("Password").fill(PASSWORD);
  await again.getByRole("button", { name: "Sign in", exact: true }).click();
  await again.waitFor({ state: "detached" });
  // The focus goes back to the button that was pressed, though it lost it while it waited.
  await eventually("focus back on Create task", () => page.evaluate(() => document.activeElement?.textContent?.trim() === "Create task"));
  watch.at("draft sent after sign-in");
  assert.equal(page.url(), base + "/tasks");
  assert.equal(await newTask.getByLabel("Title").inputValue(), "Draft kept across sign-in");
  assert.equal(await newTask.getByLabel("Priority").inputValue(), "high");
  await newTask.getByRole("button", { name: "Create task" }).click();
  await page.getByRole("list", { name: "Tasks" }).getByText("Draft kept across sign-in").waitFor();
  const made = (await ok(base, "GET", "/api/tasks?limit=200", token)).items.find((t) => t.title === "Draft kept across sign-in");
  assert.equal(made?.priority, "high", JSON.stringify(made));

  // ---- What is on screen is current: Today's cards follow the feed without a reload.
  watch.at("stale cards refresh");
  await nav.getByRole("link", { name: "Today" }).click();
  const approvals = page.getByRole("region", { name: "Waiting for your approval" });
  await approvals.getByText("Nothing waits for you.").waitFor();
  const reminders = page.getByRole("region", { name: "Reminders" });
  await reminders.getByText("No reminders are waiting.").waitFor();
  const due = page.getByRole("region", { name: "Overdue and due today" });
  await due.getByText("Nothing is overdue or due today.").waitFor();
  await ok(base, "POST", "/api/approvals", token, { entityId, action: "run_on_computer", detail: "Empty the downloads folder" });
  const soon = new Date(Date.now() + 3600 * 1000).toISOString();
  await ok(base, "POST", "/api/tasks", token, {
    title: "Reminder: call the plumber",
    task_kind: "reminder",
    due_at: soon,
    metadata: { due_at: soon, reminder_fired: false },
  });
  await ok(base, "POST", "/api/tasks", token, { title: "Pay the water bill", due_at: new Date(Date.now() - 48 * 3600 * 1000).toISOString() });
  await approvals.getByText("Empty the downloads folder").waitFor();
  await reminders.getByText("Reminder: call the plumber").waitFor();
  await due.getByText("Pay the water bill").waitFor();
  await picture(page, "live-today");
  await eventually("a notification for the new approval", async () =>
    (await page.evaluate(() => window.__notes)).includes("Waiting for your approval: Empty the downloads folder"),
  );
  // Elsewhere in the app, a new approval is counted in the title until Today is looked at.
  await nav.getByRole("link", { name: "Tasks" }).click();
  await eventually("the title names the page opened", async () => (await page.title()) === "Tasks · Quorvessan");
  await ok(base, "POST", "/api/approvals", token, { entityId, action: "run_on_computer", detail: "Restart the router" });
  await eventually("the title counts the new approval", async () => (await page.title()) === "(1) Tasks · Quorvessan");
  await nav.getByRole("link", { name: "Today" }).click();
  await approvals.getByText("Restart the router").waitFor();
  await eventually("the count goes once Today is seen", async () => (await page.title()) === "Today · Quorvessan");

  // ---- A change told while the feed's last ask is still on its way is asked for once more: that
  // ask's answer was made before the change, and with the stream open no clock asks again. The held
  // answer is released only once the stream has told of the change: its "tasks" message, which
  // follows the feed's on the same stream, has Today ask for its review.
  watch.at("a change during a feed poll");
  let letPollGo;
  const pollHeld = new Promise((r) => (letPollGo = r));
  let heldPolls = 0;
  let answerHeld = false;
  const holdPoll = async (route) => {
    if (heldPolls++ > 0) return route.continue();
    const response = await route.fetch();
    answerHeld = true;
    await pollHeld;
    await route.fulfill({ response });
  };
  let reviews = 0;
  const countReview = (req) => {
    if (new URL(req.url()).pathname === "/api/daily-review") reviews++;
  };
  page.on("request", countReview);
  await page.route("**/api/operator-feed?limit=*", holdPoll);
  const beforeSweep = reviews;
  await ok(base, "POST", "/api/tasks", token, { title: "Sweep the porch", task_kind: "personal" });
  await eventually("a feed answer held on its way", async () => answerHeld && reviews > beforeSweep);
  const beforeGate = reviews;
  await ok(base, "POST", "/api/tasks", token, { title: "Oil the gate", task_kind: "personal" });
  await eventually("the stream told of the second task", async () => reviews > beforeGate);
  letPollGo();
  await page
    .getByRole("region", { name: "What happened" })
    .getByRole("list", { name: "Newest events" })
    .getByText("Oil the gate", { exact: false })
    .first()
    .waitFor();
  await page.unroute("**/api/operator-feed?limit=*", holdPoll);
  page.off("request", countReview);

  // ---- Chat keeps its conversation: the answer streams on while the person is on another page.
  watch.at("chat across navigation");
  let release;
  const held = new Promise((r) => (release = r));
  model.script.push({
    events: [
      textEvent("Here is the plan. "),
      textEvent("**Monday**: water the seedlings. <b>raw tag</b> and [the tasks](/tasks), [bad](javascript:alert(1))"),
      finishEvent("stop"),
    ],
    holdAfterFirst: held,
    forMessage: "plan my week",
  });
  await nav.getByRole("link", { name: "Chat" }).click();
  const message = page.getByRole("textbox", { name: "Message" });
  await message.fill("plan my week");
  await message.press("Enter");
  const conversation = page.getByRole("list", { name: "Conversation" });
  await conversation.getByText("Here is the plan.").waitFor();
  await nav.getByRole("link", { name: "Tasks" }).click();
  await page.getByRole("heading", { name: "Tasks", level: 1 }).waitFor();
  release();
  // The answer is finished while the chat is not on screen.
  await eventually("the answer finished off screen", async () =>
    (await page.evaluate(() => localStorage.getItem("qv.chats.v2") ?? "")).includes("Monday**: water the seedlings"),
  );
  await nav.getByRole("link", { name: "Chat" }).click();
  const answer = conversation.locator(".answer").first();
  await answer.locator("strong", { hasText: "Monday" }).waitFor();
  assert.equal(await conversation.locator("b").count(), 0, "the answer's HTML was rendered");
  await answer.getByText("<b>raw tag</b>", { exact: false }).waitFor();
  assert.equal(await answer.getByRole("link", { name: "the tasks" }).getAttribute("href"), "/tasks");
  assert.equal(await answer.getByRole("link", { name: "bad" }).count(), 0, "a javascript: link was made");
  await picture(page, "live-chat");

  // A tool's effect links to what it made; a failed tool says why.
  watch.at("chat tools");
  model.script.push({ events: [toolEvent("call_1", "create_task", { title: "Buy seed compost" }), finishEvent("tool_calls")], forMessage: "add compost and the shed" });
  model.script.push({ events: [toolEvent("call_2", "create_task", { title: "Sort the shed", priority: "whenever" }), finishEvent("tool_calls")], forMessage: "add compost and the shed" });
  model.script.push({ events: [textEvent("One added, one refused."), finishEvent("stop")], forMessage: "add compost and the shed" });
  await page.getByRole("button", { name: "Send" }).waitFor();
  await message.fill("add compost and the shed");
  await message.press("Enter");
  await conversation.getByText("One added, one refused.").waitFor();
  const effects = conversation.getByRole("list", { name: "What it did" });
  assert.equal(await effects.getByRole("link", { name: "Task created: Buy seed compost" }).getAttribute("href"), "/tasks");
  await effects.getByText("Task creation failed: unsupported priority 'whenever'; use low, normal, high or urgent").waitFor();

  // A reload keeps the conversation; the next message goes on in the gateway's session.
  watch.at("chat after reload");
  await page.reload();
  await conversation.getByText("One added, one refused.").waitFor();
  await conversation.locator("strong", { hasText: "Monday" }).waitFor();
  // The open conversation's id is its gateway session's.
  const sessionOf = async () => page.evaluate(() => sessionStorage.getItem("qv.chat.open"));
  const firstSession = await sessionOf();
  assert.ok(firstSession, "no gateway session id kept");

  // A new conversation, then the earlier one reopened and carried on in its own session.
  watch.at("chat sessions");
  await page.getByRole("button", { name: "New conversation" }).click();
  await conversation.getByText("Ask anything").waitFor();
  model.script.push({ events: [textEvent("A fresh start."), finishEvent("stop")], forMessage: "something else" });
  await page.getByRole("button", { name: "Send" }).waitFor();
  await message.fill("something else");
  await message.press("Enter");
  await conversation.getByText("A fresh start.").waitFor();
  await eventually("the new conversation has a session of its own", async () => {
    const now = await sessionOf();
    return now && now !== firstSession;
  });
  await page.getByText("Earlier conversations (1)").click();
  await page.getByRole("list", { name: "Earlier conversations" }).getByRole("button", { name: "Open: plan my week" }).click();
  await conversation.getByText("One added, one refused.").waitFor();
  assert.equal(await conversation.getByText("A fresh start.").count(), 0);
  model.script.push({ events: [textEvent("Still on your week."), finishEvent("stop")], forMessage: "and Tuesday?" });
  await page.getByRole("button", { name: "Send" }).waitFor();
  await message.fill("and Tuesday?");
  await message.press("Enter");
  await conversation.getByText("Still on your week.").waitFor();
  await eventually("the reopened conversation goes on in its session", async () => (await sessionOf()) === firstSession);
  const last = model.requests[model.requests.length - 1];
  assert.ok(last.messages.some((m) => typeof m.content === "string" && m.content.includes("plan my week")), `the model did not see the earlier turns: ${JSON.stringify(last.messages).slice(0, 3000)}`);
  await picture(page, "live-chat-reopened");

  // Signing out forgets the kept conversations, also one whose answer is still coming: the ended
  // answer writes nothing back after they were removed.
  watch.at("sign out");
  let releaseLast;
  const heldLast = new Promise((r) => (releaseLast = r));
  model.script.push({ events: [textEvent("Part of it. "), textEvent("The rest."), finishEvent("stop")], holdAfterFirst: heldLast, forMessage: "and Wednesday?" });
  // Whatever the page does with the answer's end, it has done once the answer's request has ended
  // there: cut off by the sign-out, or (were it not) finished once the rest is let go.
  const streamEvents = [];
  const ended = new Promise((r) => {
    const seen = (how) => (request) => {
      if (!request.url().includes("/api/capture/chat/stream")) return;
      const body = request.postData();
      streamEvents.push({ how, failure: request.failure()?.errorText, body: body === null ? null : body.slice(0, 80) });
      if (how !== "started" && (body ?? "").includes("and Wednesday?")) r();
    };
    page.on("request", seen("started"));
    page.on("requestfinished", seen("finished"));
    page.on("requestfailed", seen("failed"));
  });
  // The clock starts when the end is waited for, so that a step before it fails with its own words.
  const answerEndedInTime = () =>
    Promise.race([
      ended,
      new Promise((_, fail) =>
        setTimeout(() => fail(new Error(`the held answer's request never ended in the page; chat requests seen: ${JSON.stringify(streamEvents)}`)), patience).unref(),
      ),
    ]);
  // The answer before has ended in the page (its stream closes a moment after its words show): until
  // then Enter sends nothing.
  await page.getByRole("button", { name: "Send" }).waitFor();
  await message.fill("and Wednesday?");
  await message.press("Enter");
  await conversation.getByText("Part of it.").waitFor();
  await page.getByRole("button", { name: "Sign out", exact: true }).click();
  await page.getByRole("heading", { name: "Sign in to Quorvessan" }).waitFor();
  releaseLast();
  await answerEndedInTime();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));  // the tasks queued by its end
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem("qv.chats.v2"), sessionStorage.getItem("qv.chat.open")]), [null, null]);

  assert.deepEqual(watch.foreign, [], "the dashboard asked a host other than the gateway");
  assert.deepEqual(watch.errors, [], "the browser's console showed errors");

  // ---- Voice: the microphone is a fake device playing a file made here, 440 Hz with 11 kHz on top.
  // What reaches the live model must be 16 kHz PCM in which the 440 Hz tone is whole and the 11 kHz
  // one is filtered out, not folded back to 5 kHz; the page shows each state, the transcript and the
  // answer, and says why the session ended.
  const speech = join(home, "tone.wav");
  toneWav(speech, 48000, 4, [
    [440, 0.3],
    [11000, 0.3],
  ]);
  voiceBrowser = await launchBrowser(chromium, chromiumPath, [
    "--use-fake-ui-for-media-stream",
    "--use-fake-device-for-media-stream",
    `--use-file-for-fake-audio-capture=${speech}`,
    "--autoplay-policy=no-user-gesture-required",
  ]);
  const voicePage = await (await voiceBrowser.newContext({ viewport: { width: 1200, height: 900 } })).newPage();
  const voiceWatch = watchPage(voicePage, [base]);
  voiceWatch.at("voice");
  await voicePage.goto(base + "/signin");
  await voicePage.getByLabel("User name").fill(USER);
  await voicePage.getByLabel("Password").fill(PASSWORD);
  await voicePage.getByRole("button", { name: "Sign in", exact: true }).click();
  await voicePage.waitForURL(base + "/today");
  await voicePage.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Voice" }).click();
  const voiceState = voicePage.getByRole("status", { name: "Voice state" });
  const stateIs = (words) => eventually(`the voice state reads "${words}"`, async () => (await voiceState.textContent()) === words);
  await stateIs("Not talking");
  let releaseSetup;
  liveModel.holdSetup = new Promise((r) => (releaseSetup = r));
  await voicePage.getByRole("button", { name: "Start talking" }).click();
  await stateIs("Connecting…");
  await eventually("the model was set up", async () => liveModel.setups.length === 1);
  assert.ok(liveModel.targets[0].endsWith("BidiGenerateContent?key=gm-live-test"), liveModel.targets[0]);
  releaseSetup();
  await stateIs("Listening");
  await eventually("1.5 s of audio reached the model", async () => liveModel.audio().length >= 16000 * 2 * 1.5);
  assert.ok(liveModel.chunks.every((c) => c.mimeType === "audio/pcm;rate=16000"), JSON.stringify(liveModel.chunks.map((c) => c.mimeType)));
  const pcm = liveModel.audio();
  assert.equal(pcm.length % 2, 0, "the audio is not whole 16-bit samples");
  // A tenth of a second (44 whole periods of the tone) after the first half second, when the
  // capture's own start-up has settled: the fullest of those that arrived, since a busy machine's
  // capture drops frames, and a window holding a gap or a jump of phase reads as a fainter tone.
  let kept = -1;
  let folded = 0;
  for (let start = 8000; start + 1600 <= pcm.length / 2; start += 800) {
    const samples = [];
    for (let i = start; i < start + 1600; i++) samples.push(pcm.readInt16LE(i * 2));
    const level = toneLevel(samples, 16000, 440);
    if (level > kept) [kept, folded] = [level, toneLevel(samples, 16000, 5000)];
  }
  console.log(`voice capture at 16 kHz: 440 Hz at ${kept.toFixed(3)}, 5 kHz (11 kHz folded back) at ${folded.toFixed(4)}`);
  // The browser's own processing of the microphone (gain, noise) takes some of the level, not its pitch.
  assert.ok(kept > 0.05, `the 440 Hz tone arrived at ${kept.toFixed(3)} of full scale (0.3 sent): wrong rate, or lost`);
  assert.ok(folded < kept / 30, `11 kHz folded back to 5 kHz at ${folded.toFixed(4)} against 440 Hz at ${kept.toFixed(3)}: no low-pass before resampling`);

  liveModel.send({ serverContent: { inputTranscription: { text: "Remind me to water " } } });
  liveModel.send({ serverContent: { inputTranscription: { text: "the plants at six." } } });
  const said = voicePage.getByRole("list", { name: "Voice conversation" });
  await said.getByText("Remind me to water the plants at six.").waitFor();
  await voicePage.getByRole("button", { name: "I’m done" }).click();
  await stateIs("Thinking…");
  await eventually("the end of the audio reached the model", async () => liveModel.streamEnds === 1);
  // Half a second of spoken answer: 24 kHz 16-bit PCM, as the live model sends it.
  const spoken = Buffer.alloc(24000);
  for (let i = 0; i < spoken.length / 2; i++) spoken.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 300 * i) / 24000)), i * 2);
  liveModel.send({
    serverContent: {
      modelTurn: {
        parts: [{ text: "I will remind you at six." }, { inlineData: { mimeType: "audio/pcm;rate=24000", data: spoken.toString("base64") } }],
      },
    },
  });
  await stateIs("Speaking");
  await said.getByText("I will remind you at six.").waitFor();
  liveModel.send({ serverContent: { turnComplete: true } });
  // Back to listening once the spoken answer has played.
  await stateIs("Listening");
  assert.deepEqual(await axeViolations(voicePage), [], "the voice page breaks accessibility rules");
  await picture(voicePage, "live-voice");

  // The model hangs up: the gateway's error frame is shown with its reason, and a new start is offered.
  liveModel.hangUp();
  await stateIs("Error: voice model connection closed — check the upstream API key and model");
  await voicePage.getByRole("button", { name: "Start again" }).waitFor();
  assert.deepEqual(voiceWatch.foreign, [], "the voice page asked a host other than the gateway");
  assert.deepEqual(voiceWatch.errors, [], "the voice page's console showed errors");

  // A gateway with no key for the live model: the page says that voice uses Gemini Live whatever the
  // chat's provider, and which key it lacks.
  keylessGateway = await startGateway(keylessHome, ["--config", config], {
    QV_TEST_CHAT_KEY: "sk-live-test",
    GEMINI_API_KEY: undefined,
    GOOGLE_API_KEY: undefined,
  });
  const keylessBase = `http://127.0.0.1:${keylessGateway.port}`;
  voiceWatch.origins.add(keylessBase);
  voiceWatch.at("voice without a key");
  await claimAndSignIn(voicePage, keylessBase, USER, PASSWORD);
  await voicePage.goto(keylessBase + "/voice");
  await voicePage.getByRole("button", { name: "Start talking" }).click();
  await stateIs(
    "Error: voice talks to Gemini Live, whichever provider the chat uses, and the gateway has no key for it: set GEMINI_API_KEY (or GOOGLE_API_KEY) in the gateway's environment and start the gateway again.",
  );
  assert.deepEqual(voiceWatch.errors, [], "the voice page's console showed errors");
}

await runTest(main, () => ({
  browser,
  gateways: { gateway, "keyless gateway": keylessGateway },
  servers: [model?.server, liveModel?.server],
  folders: [home, keylessHome],
  browsers: [voiceBrowser],
}));
