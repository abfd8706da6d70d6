// Every record a page shows can be changed, in a real browser against the real binary: a task is
// marked done in one click, its title, priority, details and kind corrected, a personal to-do left to
// the person; what cannot be undone asks once first.
//
//   QV_WORLD_BINARY=build/gateway/quorvessan-world node dashboard/tests/flows.test.mjs

import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  axeViolations,
  checkBundle,
  eventually,
  finishEvent,
  launchBrowser,
  ok,
  picture,
  requirements,
  runTest,
  startFakeModel,
  startGateway,
  textEvent,
  token,
  watchPage,
} from "./harness.mjs";

const { chromiumPath, chromium } = requirements();

const home = mkdtempSync(join(tmpdir(), "qv-dashboard-flows-"));
let gateway;
let model;
let browser;

const USER = "operator";
const PASSWORD = "Copper-Lantern-Harbour-38!";

async function main() {
  model = await startFakeModel();
  const config = join(home, "flows.toml");
  writeFileSync(config, `[llm]\nprovider = "chatlab"\n\n[llm.providers.chatlab]\nbase_url = "${model.base}/v1"\napi_key_env = "QV_TEST_CHAT_KEY"\n`);
  // Relationships reach the gateway only inside whole entities read at start-up, as from this seed.
  const seedEntity = (id, name, relationships = []) => ({ id, name, status: "active", relationships });
  writeFileSync(
    join(home, "entities_seed.json"),
    JSON.stringify({
      entities: [
        seedEntity("seed-shop", "Corner Shop", [
          { type: "Slack channel", target: "seed-mill", status: "active", notes: "#orders" },
          { type: "supplier", target: "seed-mill", status: "since 2024" },
        ]),
        seedEntity("seed-mill", "Flour Mill"),
      ],
    }),
  );
  gateway = await startGateway(home, ["--config", config], { QV_TEST_CHAT_KEY: "sk-flows-test" });
  const base = `http://127.0.0.1:${gateway.port}`;
  browser = await launchBrowser(chromium, chromiumPath);
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const watch = watchPage(page, [base]);
  // The diagram drawer is fetched only by a page that has a diagram to draw.
  const drawerFetched = [];
  page.on("request", (r) => /\/assets\/mermaid_draw-[^/]+\.js$/.test(new URL(r.url()).pathname) && drawerFetched.push(watch.step));
  // Claimed here, not through the shared helper: the recovery codes are used below.
  const local = await ok(base, "POST", "/api/auth/local-session", token);
  const { recoveryCodes } = await ok(base, "POST", "/api/auth/claim", local.token, { username: USER, password: PASSWORD });
  await page.goto(base + "/signin");
  await page.getByLabel("User name").fill(USER);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(base + "/today");
  const nav = page.getByRole("navigation", { name: "Main" });

  // ---- Tasks
  watch.at("tasks");
  await nav.getByRole("link", { name: "Tasks" }).click();
  const newTask = page.getByRole("form", { name: "New task" });
  // The form says what happens to a task the agents may take, and what a personal to-do is.
  await newTask.getByText(/The agents may take this task/).waitFor();
  await newTask.getByRole("combobox", { name: /^Kind/ }).selectOption("personal");
  await newTask.getByText("A personal to-do is yours: no agent picks it up.", { exact: false }).waitFor();
  await newTask.getByLabel("Title").fill("Water the plants");
  await newTask.getByRole("button", { name: "Create task" }).click();
  const list = page.getByRole("list", { name: "Tasks" });
  const plants = list.getByRole("listitem").filter({ hasText: "Water the plants" });
  await plants.getByText("Personal to-do").waitFor();
  const created = (await ok(base, "GET", "/api/tasks?limit=200", token)).items.find((t) => t.title === "Water the plants");
  assert.equal(created.task_kind, "personal");

  // Edited: title, priority, details and kind.
  await plants.getByRole("button", { name: "Edit: Water the plants" }).click();
  const edit = page.getByRole("form", { name: "Edit Water the plants" });
  await edit.getByLabel("Title").fill("Water the balcony plants");
  await edit.getByLabel("Priority").selectOption("high");
  await edit.getByLabel("Details").fill("The two big pots need a full can.");
  await edit.getByRole("button", { name: "Save" }).click();
  await edit.waitFor({ state: "detached" });
  const balcony = list.getByRole("listitem").filter({ hasText: "Water the balcony plants" });
  await balcony.getByText("The two big pots need a full can.").waitFor();
  let stored = await ok(base, "GET", `/api/tasks/${created.id}`, token);
  assert.equal(stored.title, "Water the balcony plants");
  assert.equal(stored.priority, "high");
  assert.equal(stored.metadata.description, "The two big pots need a full can.");
  assert.equal(stored.task_kind, "personal");
  // A blank title is refused in the form, which keeps what was typed.
  await balcony.getByRole("button", { name: "Edit: Water the balcony plants" }).click();
  const again = page.getByRole("form", { name: "Edit Water the balcony plants" });
  await again.getByLabel("Title").fill("   ");
  await again.getByLabel("Details").fill("kept");
  await again.evaluate((f) => f.requestSubmit());
  await again.getByRole("alert").filter({ hasText: "A task needs a title." }).waitFor();
  assert.equal(await again.getByLabel("Details").inputValue(), "kept");
  await balcony.getByRole("button", { name: "Edit: Water the balcony plants" }).click();

  // One click marks it done.
  await balcony.getByRole("button", { name: "Done: Water the balcony plants" }).click();
  await balcony.getByText("Completed").waitFor();
  assert.equal((await ok(base, "GET", `/api/tasks/${created.id}`, token)).status, "completed");
  assert.equal(await balcony.getByRole("button", { name: "Done: Water the balcony plants" }).count(), 0);

  // Cancel asks once; "Keep" leaves the task as it was.
  const other = await ok(base, "POST", "/api/tasks", token, { title: "Book the dentist", task_kind: "personal" });
  await page.reload();
  const dentist = list.getByRole("listitem").filter({ hasText: "Book the dentist" });
  await dentist.getByRole("button", { name: "Cancel: Book the dentist" }).click();
  await dentist.getByRole("group", { name: "Cancel “Book the dentist”?" }).getByRole("button", { name: "Keep" }).click();
  assert.equal((await ok(base, "GET", `/api/tasks/${other.id}`, token)).status, "backlog");
  await dentist.getByRole("button", { name: "Cancel: Book the dentist" }).click();
  await dentist.getByRole("button", { name: "Yes, cancel it" }).click();
  await dentist.getByText("Cancelled", { exact: true }).waitFor();
  assert.equal((await ok(base, "GET", `/api/tasks/${other.id}`, token)).status, "cancelled");
  await picture(page, "flows-tasks");

  // ---- An entity's relationships under "Linked entities", its channels again under "Passive channels".
  watch.at("relationships");
  await page.goto(base + "/entities/seed-shop");
  const linked = page.getByRole("list", { name: "Linked entities" });
  await linked.getByRole("listitem").filter({ hasText: "supplier" }).getByText("since 2024").waitFor();
  await linked.getByRole("listitem").filter({ hasText: "Slack channel" }).getByText("active · #orders").waitFor();
  const channelList = page.getByRole("list", { name: "Passive channels" });
  assert.equal(await channelList.getByRole("listitem").count(), 1);
  await channelList.getByText("Slack channel").waitFor();
  await linked.getByRole("listitem").filter({ hasText: "supplier" }).getByRole("link", { name: "Flour Mill" }).click();
  await page.waitForURL(base + "/entities/seed-mill");
  await page.getByRole("heading", { name: "Flour Mill", level: 1 }).waitFor();
  assert.equal(await page.getByRole("list", { name: "Linked entities" }).count(), 0);

  // ---- An entity's flow diagrams, drawn from the Mermaid source kept with it, in their fixed order.
  // The source is outside input: a label's markup stays text and a click directive does nothing; a
  // source mermaid cannot read shows itself and the reason.
  watch.at("flow diagrams");
  assert.equal(await page.getByRole("region", { name: "Flow diagrams" }).count(), 0, "an entity without diagrams shows a diagrams section");
  assert.deepEqual(drawerFetched, [], "the diagram drawer was fetched by pages without diagrams");
  const current = [
    "flowchart LR",
    "  A[Order placed] --> B{In stock?}",
    "  B -->|yes| C[Shipped]",
    '  B -->|no| D["<img src=x onerror=window.__pwned=1>Back-ordered"]',
    "  click C call window.__pwned()",
    '  click D "javascript:window.__pwned=2"',
  ].join("\n");
  const future = "flowchart TD\n  A[Orders online --> B";
  const previous = "sequenceDiagram\n  Baker->>Mill: flour, please\n  Mill-->>Baker: two sacks";
  // The sanitiser parses the label's markup, and the browser reports the page's policy refusing its
  // handler there; that report is all it comes to (nothing runs, asserted below).
  watch.allow("/assets/mermaid_draw-", "Executing inline event handler");
  await ok(base, "PATCH", "/api/entities/seed-mill", token, {
    flowDiagrams: { previous, current, future, updatedAt: "1 March, after the spring audit" },
  });
  await page.reload();
  const diagrams = page.getByRole("region", { name: "Flow diagrams" });
  await diagrams.getByText("Last updated: 1 March, after the spring audit").waitFor();
  assert.deepEqual(await diagrams.locator("h3").allTextContents(), ["Current (as-built)", "Future (target)", "Previous (archive)"]);
  const drawnCurrent = diagrams.getByRole("img", { name: "Current (as-built) diagram" });
  await drawnCurrent.locator("svg").waitFor();
  for (const word of ["Order placed", "Shipped", "Back-ordered"]) await drawnCurrent.locator("svg").getByText(word, { exact: false }).first().waitFor();
  assert.equal(await diagrams.locator("img, foreignObject, script").count(), 0, "a label's markup reached the page as markup");
  assert.equal(await diagrams.locator('a[href^="javascript"]').count(), 0, "a click directive became a javascript: link");
  await drawnCurrent.locator("svg").getByText("Back-ordered", { exact: false }).first().click();
  await drawnCurrent.locator("svg").getByText("Shipped").first().click();
  assert.equal(await page.evaluate(() => window.__pwned), undefined, "the diagram's source ran script");
  await diagrams.getByRole("img", { name: "Previous (archive) diagram" }).locator("svg").getByText("two sacks").waitFor();
  const broken = diagrams.getByRole("figure", { name: "Future (target)" });
  await broken.getByText("This diagram could not be drawn.", { exact: false }).waitFor();
  assert.match(await broken.getByLabel("Why Future (target) could not be drawn").textContent(), /Parse error on line \d+:[\s\S]*Orders online --> B[\s\S]*\^/);
  assert.equal(await broken.getByLabel("Future (target) source").textContent(), future);
  assert.equal(await broken.locator("svg").count(), 0);
  // Fetched once diagrams were there to draw (the open page is told of them before the reload).
  assert.ok(drawerFetched.length > 0 && drawerFetched.every((step) => step === "flow diagrams"), JSON.stringify(drawerFetched));
  assert.deepEqual(await axeViolations(page), [], "the entity page with diagrams breaks accessibility rules");
  await picture(page, "flows-diagrams");

  // ---- Entities: the next question answered, the profile edited, the entity deleted.
  watch.at("entities");
  const shed = await ok(base, "POST", "/api/entities", token, { name: "Garden Shed" });
  await page.goto(`${base}/entities/${shed.id}`);
  const readiness = page.getByRole("region", { name: "Readiness" });
  const question = page.getByRole("form", { name: "Answer the next question" });
  await question.getByText("What is this entity about?").waitFor();
  await question.getByRole("textbox").fill("A workshop for repairing bicycles");
  await question.getByRole("button", { name: "Answer" }).click();
  await question.getByText("What is the main goal for this entity?").waitFor();
  let entity = await ok(base, "GET", `/api/entities/${shed.id}`, token);
  assert.equal(entity.setup.whatItIs, "A workshop for repairing bicycles");
  assert.ok(!entity.readiness.missingFields.includes("what_it_is"), JSON.stringify(entity.readiness));
  await question.getByRole("textbox").fill("Fix ten bikes a week");
  await question.getByRole("button", { name: "Answer" }).click();
  await question.getByText("What stage is this entity at right now?").waitFor();
  assert.equal((await ok(base, "GET", `/api/entities/${shed.id}`, token)).setup.primaryGoal, "Fix ten bikes a week");
  await readiness.getByText(/Still missing: /).waitFor();

  const profile = page.getByRole("region", { name: "Profile" });
  await profile.getByRole("button", { name: "Edit" }).click();
  const editEntity = page.getByRole("form", { name: "Edit Garden Shed" });
  await editEntity.getByLabel("Name").fill("Bike Shed");
  await editEntity.getByLabel("Goals").fill("Fix twelve bikes a week");
  await editEntity.getByRole("button", { name: "Save" }).click();
  await page.getByRole("heading", { name: "Bike Shed", level: 1 }).waitFor();
  await profile.getByText("Fix twelve bikes a week").waitFor();
  entity = await ok(base, "GET", `/api/entities/${shed.id}`, token);
  assert.equal(entity.name, "Bike Shed");
  assert.equal(entity.goals, "Fix twelve bikes a week");
  // The readiness answer given above survives the edit.
  assert.equal(entity.setup.whatItIs, "A workshop for repairing bicycles");

  // The page is told of the deletion as it leaves, and may ask for the entity once more: a 404.
  watch.allow(`/api/entities/${shed.id}`, 404);
  await profile.getByRole("button", { name: "Delete this entity" }).click();
  await profile.getByRole("button", { name: "Keep" }).click();
  await profile.getByRole("button", { name: "Delete this entity" }).click();
  await profile.getByRole("button", { name: "Yes, delete it" }).click();
  await page.waitForURL(base + "/entities");
  await eventually("the entity is gone", async () => (await fetch(`${base}/api/entities/${shed.id}`, { headers: { Authorization: `Bearer ${token}` } })).status === 404);

  // ---- An unfinished interview is taken up again where it stopped.
  watch.at("interview");
  watch.allow(`/api/entities/${shed.id}`, 404);
  await page.goto(base + "/entities");
  const interview = page.getByRole("region", { name: "New entity by interview" });
  await interview.getByLabel("Entity to interview about").fill("Night Market");
  await interview.getByRole("button", { name: "Start the interview" }).click();
  await interview.getByRole("form", { name: "Answer the question" }).waitFor();
  const sessionOf = async () => (await ok(base, "GET", "/api/entities/conversational/sessions", token)).sessions.find((x) => x.entityName === "Night Market");
  const firstQuestion = (await sessionOf()).question;
  await interview.getByRole("form", { name: "Answer the question" }).getByRole("textbox").fill("Street food stalls on Fridays");
  await interview.getByRole("button", { name: "Answer", exact: true }).click();
  await interview.getByText(/1 of \d+ answered/).waitFor();
  const waitingOn = await sessionOf();
  assert.ok(waitingOn.question, JSON.stringify(waitingOn));
  await page.reload();
  const unfinished = page.getByRole("list", { name: "Unfinished interviews" }).getByRole("listitem", { name: "Night Market" });
  await unfinished.getByRole("button", { name: "Resume" }).click();
  const resumedForm = interview.getByRole("form", { name: "Answer the question" });
  await resumedForm.getByText(waitingOn.question).waitFor();
  assert.notEqual(waitingOn.question, firstQuestion);
  await resumedForm.getByRole("textbox").fill("Grow to forty stalls");
  await interview.getByRole("button", { name: "Answer", exact: true }).click();
  await interview.getByText(/2 of \d+ answered/).waitFor();
  await picture(page, "flows-interview");

  // ---- Missions: named entity, definition of done reworded, a task added, the mission cancelled.
  watch.at("missions");
  const farm = await ok(base, "POST", "/api/entities", token, { name: "Hill Farm" });
  const plain = await ok(base, "POST", "/api/missions", token, { entity_id: farm.id, title: "Sell the harvest" });
  const loop = await ok(base, "POST", "/api/missions", token, {
    entity_id: farm.id,
    title: "Fix the fence",
    loop_config: { definitionOfDone: "The fence stands", maxIterations: 1 },
  });
  await page.goto(`${base}/missions/${loop.id}`);
  const about = page.getByRole("region", { name: "About" });
  await about.getByRole("link", { name: "Hill Farm" }).waitFor();
  const dodCard = page.getByRole("region", { name: "Definition of done" });
  await dodCard.getByText("The fence stands").waitFor();
  await dodCard.getByRole("button", { name: "Edit" }).click();
  await dodCard.getByRole("textbox", { name: "Definition of done" }).fill("The fence stands and the gate closes");
  await dodCard.getByRole("button", { name: "Save" }).click();
  await dodCard.getByText("The fence stands and the gate closes").waitFor();
  assert.equal((await ok(base, "GET", `/api/missions/${loop.id}`, token)).loop_config.definitionOfDone, "The fence stands and the gate closes");

  await page.goto(`${base}/missions/${plain.id}`);
  await page.getByText("No definition of done was written", { exact: false }).waitFor();
  const its = page.getByRole("region", { name: "Its tasks" });
  await its.getByText("Add a task to it").click();
  const addTask = its.getByRole("form", { name: "New task" });
  await addTask.getByLabel("Title").fill("Call the grain buyer");
  await addTask.getByRole("button", { name: "Create task" }).click();
  await its.getByRole("list", { name: "Mission tasks" }).getByText("Call the grain buyer").waitFor();
  const buyer = (await ok(base, "GET", `/api/tasks?mission_id=${plain.id}&limit=200`, token)).items.find((t) => t.title === "Call the grain buyer");
  assert.equal(buyer.entity_id, farm.id);
  const planAbout = page.getByRole("region", { name: "About" });
  await planAbout.getByRole("button", { name: "Cancel the mission" }).click();
  await planAbout.getByRole("button", { name: "Yes, cancel it" }).click();
  await planAbout.getByText(/^Cancelled · /).waitFor();
  assert.equal((await ok(base, "GET", `/api/missions/${plain.id}`, token)).status, "cancelled");
  assert.equal((await ok(base, "GET", `/api/tasks/${buyer.id}`, token)).status, "cancelled");
  await picture(page, "flows-mission");

  // ---- Captures: interpreted, shown as what they were read as, committed.
  watch.at("captures");
  await ok(base, "POST", "/api/captures", token, { raw_text: "remember to buy bird seed for the feeder", source: "dashboard" });
  await nav.getByRole("link", { name: "Captures" }).click();
  const seed = page.getByRole("list", { name: "Captures" }).getByRole("listitem").filter({ hasText: "remember to buy bird seed" });
  await seed.getByRole("button", { name: "Find its entity" }).waitFor();
  // The buttons keep their words whole at 1280 px.
  for (const name of ["Find its entity", "Make a task", "Interpret", "Dismiss"]) {
    const lines = await seed.getByRole("button", { name, exact: true }).evaluate((el) => {
      const range = document.createRange();
      range.selectNodeContents(el);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    assert.equal(lines, 1, `"${name}" is set on ${lines} lines`);
  }
  const reading = {
    intent: "create_task",
    confidence: 0.92,
    entityMatch: null,
    candidateEntityIds: [],
    clarifyingQuestion: null,
    draft: { taskTitle: "Buy bird seed", taskBody: "For the feeder on the balcony" },
  };
  model.script.push({ events: [textEvent(JSON.stringify(reading)), finishEvent("stop")] });
  await seed.getByRole("button", { name: "Interpret", exact: true }).click();
  const read = seed.getByRole("group", { name: /^Read as: / });
  await read.getByText("a task", { exact: true }).waitFor();
  await read.getByText("(92% sure)", { exact: false }).waitFor();
  await read.getByText("Buy bird seed").waitFor();
  await read.getByRole("button", { name: "Make this task" }).click();
  await page.getByRole("status").filter({ hasText: "Task made: Buy bird seed." }).waitFor();
  await seed.waitFor({ state: "detached" });
  const seedTask = (await ok(base, "GET", "/api/tasks?limit=200", token)).items.find((t) => t.title === "Buy bird seed");
  assert.ok(seedTask, "no task was made from the capture");
  const captured = (await ok(base, "GET", "/api/captures?limit=50", token)).items.find((x) => x.raw_text.startsWith("remember to buy bird seed"));
  assert.equal(captured.status, "promoted_to_task");
  await picture(page, "flows-captures");

  // ---- Vault: an item's user name and password revealed and copied, edited, deleted; an export;
  // unlocking by the recovery code; the master password changed.
  watch.at("vault");
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  const MASTER = "Juniper-Harbor-Lamp-77";
  await nav.getByRole("link", { name: "Vault" }).click();
  await page.getByLabel("Master password", { exact: true }).fill(MASTER);
  await page.getByLabel("Master password again").fill(MASTER);
  await page.getByRole("button", { name: "Set up the vault" }).click();
  const recoveryCode = (await page.locator("code.recovery").textContent()).trim();
  await page.getByRole("button", { name: "I have kept it: continue" }).click();
  const login = page.getByRole("form", { name: "New login" });
  await login.getByLabel("Name", { exact: true }).fill("Library card");
  await login.getByLabel(/^User name/).fill("reader@example.org");
  await login.getByLabel(/^Password/).fill("Shelf-Quiet-Page-19");
  await login.getByRole("button", { name: "Add to the vault" }).click();
  const card = page.getByRole("list", { name: "Vault items" }).getByRole("listitem", { name: "Library card" });
  await card.getByRole("button", { name: "Open: Library card" }).click();
  const holds = card.getByRole("definition").filter({ hasText: "reader@example.org" });
  await holds.waitFor();
  assert.equal(await card.getByText("Shelf-Quiet-Page-19").count(), 0, "the password shows before it is revealed");
  await card.getByRole("button", { name: "Reveal" }).click();
  await card.getByText("Shelf-Quiet-Page-19").waitFor();
  await card.getByRole("definition").filter({ hasText: "Shelf-Quiet-Page-19" }).getByRole("button", { name: "Copy" }).click();
  await card.getByRole("status").filter({ hasText: "The password is copied." }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Shelf-Quiet-Page-19");
  await holds.getByRole("button", { name: "Copy" }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "reader@example.org");

  await card.getByRole("button", { name: "Edit", exact: true }).click();
  const editItem = card.getByRole("form", { name: "Edit Library card" });
  await editItem.getByLabel("Name", { exact: true }).fill("City library card");
  await editItem.getByLabel("Password", { exact: true }).fill("Shelf-Loud-Page-20");
  await editItem.getByRole("button", { name: "Save" }).click();
  const city = page.getByRole("list", { name: "Vault items" }).getByRole("listitem", { name: "City library card" });
  await city.waitFor();
  await city.getByRole("button", { name: "Reveal" }).click();
  await city.getByText("Shelf-Loud-Page-20").waitFor();

  // The export is a file to save.
  const exportForm = page.getByRole("form", { name: "Export" });
  await exportForm.getByLabel("Passphrase for the copy").fill("Backup-Passphrase-Long-1");
  const [download] = await Promise.all([page.waitForEvent("download"), exportForm.getByRole("button", { name: "Export the vault" }).click()]);
  assert.match(download.suggestedFilename(), /^vault-backup-\d{4}-\d{2}-\d{2}\.json$/);
  const exported = JSON.parse(await (await download.createReadStream()).toArray().then((c) => Buffer.concat(c).toString()));
  assert.ok(!JSON.stringify(exported).includes("Shelf-Loud-Page-20"), "the export holds the password in the clear");

  // Locked, then opened with the recovery code; a wrong code is said in words.
  await page.getByRole("button", { name: "Lock the vault" }).click();
  await page.getByRole("button", { name: "Use the recovery code" }).click();
  watch.allow("/api/vault/unlock/recovery", 401);
  await page.getByLabel("Recovery code").fill("NOT-THE-CODE");
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await page.getByRole("alert").filter({ hasText: "Could not unlock the vault. That is not the vault's recovery code." }).waitFor();
  await page.getByLabel("Recovery code").fill(recoveryCode);
  await page.getByRole("button", { name: "Unlock", exact: true }).click();
  await city.waitFor();

  // A new master password: the old one no longer opens the vault.
  const master = page.getByRole("form", { name: "Change the master password" });
  await master.getByLabel("Current master password").fill(MASTER);
  await master.getByLabel("New master password", { exact: true }).fill("Juniper-Harbor-Lamp-78");
  await master.getByLabel("New master password again").fill("Juniper-Harbor-Lamp-78");
  await master.getByRole("button", { name: "Change it" }).click();
  await master.getByRole("status").filter({ hasText: "The master password is changed." }).waitFor();
  await page.getByRole("button", { name: "Lock the vault" }).click();
  const unlock = page.getByRole("form", { name: "Unlock the vault" });
  watch.allow("/api/vault/unlock", 401);
  await unlock.getByLabel("Master password").fill(MASTER);
  await unlock.getByRole("button", { name: "Unlock", exact: true }).click();
  await unlock.getByRole("alert").filter({ hasText: "That is not the master password." }).waitFor();
  await unlock.getByLabel("Master password").fill("Juniper-Harbor-Lamp-78");
  await unlock.getByRole("button", { name: "Unlock", exact: true }).click();
  await city.waitFor();

  await city.getByRole("button", { name: "Delete: City library card" }).click();
  await city.getByRole("button", { name: "Yes, delete it" }).click();
  await city.waitFor({ state: "detached" });
  await page.getByText("The vault is empty.").waitFor();
  await picture(page, "flows-vault");

  // ---- Check-ins: a cron schedule in words.
  watch.at("check-ins");
  await ok(base, "POST", "/api/heartbeats", token, { name: "Morning look", targetKind: "entity", targetId: farm.id, directorId: "operations", cron: "0 30 8 * * *" });
  await page.goto(base + "/directors/operations");
  await page.getByRole("list", { name: "Check-ins" }).getByRole("listitem", { name: "Morning look" }).getByText(/every day at 08:30/).waitFor();

  // ---- The feed: action codes as words, no raw ids, a link to the entity.
  watch.at("feed");
  const approval = await ok(base, "POST", "/api/approvals", token, { entityId: farm.id, action: "run_on_computer", detail: "Clear the old logs" });
  await nav.getByRole("link", { name: "Today" }).click();
  const feedItem = page.getByRole("region", { name: "What happened" }).getByRole("listitem").filter({ hasText: "Approval: run on computer" }).first();
  await feedItem.waitFor();
  assert.ok(!(await feedItem.textContent()).includes(approval.id ?? "no id"), "the feed shows the approval's id");
  assert.ok(!/run_on_computer/.test(await feedItem.textContent()), "the feed shows the action code");
  await feedItem.getByRole("link", { name: "Hill Farm" }).click();
  await page.waitForURL(`${base}/entities/${farm.id}`);

  // ---- The feed pages back past its newest 25 to the oldest event, in order, with no event twice
  // and none missed while new ones arrive between the pages (more at once than a page holds, too).
  watch.at("feed paging");
  const session = await page.evaluate(() => localStorage.getItem("qv.session"));
  const crates = async (from, to) => {
    for (let i = from; i <= to; i++) await ok(base, "POST", "/api/tasks", session, { title: `Stack crate ${i}`, task_kind: "personal" });
  };
  const wholeFeed = async () => {
    const ids = [];
    for (let offset = 0; ; offset += 200) {
      const p = await ok(base, "GET", `/api/operator-feed?limit=200&offset=${offset}`, session);
      ids.push(...p.items.map((e) => e.id));
      if (!p.hasMore) return ids;
    }
  };
  await crates(1, 60);
  await nav.getByRole("link", { name: "Today" }).click();
  const feed = page.getByRole("region", { name: "What happened" });
  const newestEvents = feed.getByRole("list", { name: "Newest events" });
  const olderEvents = feed.getByRole("list", { name: "Older events" });
  await newestEvents.getByText("Stack crate 60", { exact: false }).first().waitFor();
  assert.equal(await newestEvents.getByRole("listitem").count(), 25);
  const olderButton = feed.getByRole("button", { name: "Older" });
  await olderButton.click();
  await feed.getByRole("status").filter({ hasText: /older events? shown/ }).waitFor();
  // Reading goes on at the first event just loaded.
  assert.equal(
    await page.evaluate(() => document.activeElement?.getAttribute("data-event")),
    await olderEvents.getByRole("listitem").first().getAttribute("data-event"),
  );
  await crates(61, 64);
  await newestEvents.getByText("Stack crate 64", { exact: false }).first().waitFor();
  await olderButton.click();
  await crates(65, 100);
  await newestEvents.getByText("Stack crate 100", { exact: false }).first().waitFor();
  const noOlder = feed.getByRole("status").filter({ hasText: "There are no older events." });
  // Until the oldest is reached: said so, or Older no longer offered once the page holds every event
  // (which the check below proves, event by event).
  for (let clicks = 0; (await noOlder.count()) === 0 && (await olderButton.count()) > 0; clicks++) {
    assert.ok(clicks < 40, "the oldest event was never reached");
    const before = await olderEvents.getByRole("listitem").count();
    await olderButton.click();
    await eventually(
      "a page of older events",
      async () => (await olderEvents.getByRole("listitem").count()) > before || (await noOlder.count()) > 0 || (await olderButton.count()) === 0,
    );
  }
  assert.equal(await olderButton.count(), 0, "Older is offered with no older events");
  const shownIds = () => feed.locator("li[data-event]").evaluateAll((items) => items.map((li) => li.getAttribute("data-event")));
  let expected = [];
  let shown = [];
  await eventually("the feed shows every event once, newest first", async () => {
    [expected, shown] = [await wholeFeed(), await shownIds()];
    return JSON.stringify(expected) === JSON.stringify(shown);
  }).catch((err) => {
    const missing = expected.filter((id) => !shown.includes(id));
    const twice = shown.filter((id, i) => shown.indexOf(id) !== i);
    throw new Error(`${err.message}: ${shown.length} shown of ${expected.length}; missing ${missing.length}, repeated ${twice.length}`);
  });
  assert.ok(expected.length > 100, `only ${expected.length} events in the feed`);
  assert.deepEqual(await axeViolations(page), [], "Today with older events breaks accessibility rules");
  await picture(page, "flows-feed-paging");

  // ---- Account: other sessions signed out, the password changed, a new one set at sign-in with a
  // recovery code.
  watch.at("account");
  const loginAs = async (password) => (await fetch(`${base}/api/auth/login`, { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ username: USER, password }) }));
  const signedInElsewhere = async (password) => (await (await loginAs(password)).json()).token;
  const stillHolds = async (t) => (await fetch(`${base}/api/auth/me`, { headers: { Authorization: `Bearer ${t}` } })).status === 200;
  const phone = await signedInElsewhere(PASSWORD);
  await nav.getByRole("link", { name: "Settings" }).click();
  const sessions = page.getByRole("region", { name: "Signed-in sessions" });
  await sessions.getByRole("button", { name: "Sign out every other session" }).click();
  await sessions.getByRole("button", { name: "Yes, sign them out" }).click();
  await sessions.getByRole("status").filter({ hasText: /signed out, with the API keys\./ }).waitFor();
  assert.equal(await stillHolds(phone), false, "the other session still holds");
  await page.reload();
  await page.getByRole("region", { name: "Signed-in sessions" }).waitFor();
  assert.ok(await stillHolds(await page.evaluate(() => localStorage.getItem("qv.session"))), "this page's own session ended too");

  const tablet = await signedInElsewhere(PASSWORD);
  const NEW_PASSWORD = "Copper-Lantern-Harbour-39!";
  const change = page.getByRole("form", { name: "Change your password" });
  watch.allow("/api/auth/change-password", 400);
  await change.getByLabel("Current password").fill("not-my-password");
  await change.getByLabel("New password", { exact: true }).fill(NEW_PASSWORD);
  await change.getByLabel("New password again").fill(NEW_PASSWORD);
  await change.getByRole("button", { name: "Change the password" }).click();
  await change.getByRole("alert").filter({ hasText: "the current password is not right" }).waitFor();
  await change.getByLabel("Current password").fill(PASSWORD);
  await change.getByRole("button", { name: "Change the password" }).click();
  await change.getByRole("status").filter({ hasText: "Your password is changed; 1 other session was signed out." }).waitFor();
  assert.equal(await stillHolds(tablet), false);
  assert.equal((await loginAs(PASSWORD)).status, 401);
  assert.equal((await loginAs(NEW_PASSWORD)).status, 200);

  // Forgotten: a recovery code sets a new one at sign-in, and signs in.
  await page.evaluate(() => localStorage.clear());
  await page.goto(base + "/signin");
  await page.getByRole("button", { name: "Forgot your password? Use a recovery code" }).click();
  const recover = page.getByRole("form", { name: "Set a new password with a recovery code" });
  const RESET = "Copper-Lantern-Harbour-40!";
  watch.allow("/api/auth/recover", 401);
  await recover.getByLabel("User name").fill(USER);
  await recover.getByLabel("Recovery code").fill("not-a-code");
  await recover.getByLabel("New password", { exact: true }).fill(RESET);
  await recover.getByLabel("New password again").fill(RESET);
  await recover.getByRole("button", { name: "Set the new password and sign in" }).click();
  await recover.getByRole("alert").filter({ hasText: "do not go together" }).waitFor();
  await recover.getByLabel("Recovery code").fill(recoveryCodes[0]);
  await recover.getByRole("button", { name: "Set the new password and sign in" }).click();
  await page.waitForURL(base + "/today");
  assert.equal((await loginAs(NEW_PASSWORD)).status, 401);
  assert.equal((await loginAs(RESET)).status, 200);
  await picture(page, "flows-account");

  // ---- Vault unlocked with a passkey, at the named address passkeys need; the virtual
  // authenticator gives the PRF secret the unlock key is derived from.
  watch.at("vault passkey");
  const named = `http://localhost:${gateway.port}`;
  watch.origins.add(named);
  const cdp = await context.newCDPSession(page);
  await cdp.send("WebAuthn.enable");
  await cdp.send("WebAuthn.addVirtualAuthenticator", {
    options: { protocol: "ctap2", transport: "internal", hasResidentKey: true, hasUserVerification: true, isUserVerified: true, automaticPresenceSimulation: true, hasPrf: true },
  });
  await page.goto(named + "/signin");
  await page.getByLabel("User name").fill(USER);
  await page.getByLabel("Password").fill(RESET);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(named + "/today");
  await nav.getByRole("link", { name: "Vault" }).click();
  const lockedForm = page.getByRole("form", { name: "Unlock the vault" });
  const passkeys = page.getByRole("form", { name: "Unlock with a passkey" });
  await Promise.race([lockedForm.waitFor(), passkeys.waitFor()]);
  if (await lockedForm.isVisible()) {
    await lockedForm.getByLabel("Master password").fill("Juniper-Harbor-Lamp-78");
    await lockedForm.getByRole("button", { name: "Unlock", exact: true }).click();
  }
  await passkeys.getByLabel("Name for the passkey").fill("Laptop key");
  await passkeys.getByRole("button", { name: "Add a passkey for the vault" }).click();
  await passkeys.getByRole("status").filter({ hasText: "The passkey can now unlock the vault." }).waitFor();
  const methods = (await ok(base, "GET", "/api/vault/unlock-methods", await page.evaluate(() => localStorage.getItem("qv.session")))).methods;
  const laptop = methods.find((m) => m.label === "Laptop key");
  assert.equal(laptop.kind, "passkey");
  assert.ok(laptop.params.credentialIdB64 && laptop.params.prfSaltB64, JSON.stringify(laptop));
  await page.getByRole("button", { name: "Lock the vault" }).click();
  await lockedForm.getByRole("button", { name: "Unlock with the passkey “Laptop key”" }).click();
  await page.getByText("The vault is empty.").waitFor();
  await picture(page, "flows-vault-passkey");

  // ---- A new browser asks to be let in; approved here with the code it shows, it signs in alone.
  watch.at("device request");
  const freshBrowser = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const newcomer = await freshBrowser.newPage();
  const newcomerWatch = watchPage(newcomer, [base]);
  await newcomer.goto(base + "/signin");
  await newcomer.getByLabel("User name").fill(USER);
  await newcomer.getByRole("button", { name: "Ask to sign in from another device" }).click();
  const askCode = (await newcomer.getByRole("region", { name: "Let a signed-in device approve this browser" }).locator("code.otp").textContent()).trim();
  await page.goto(named + "/settings");
  const request = page.getByRole("list", { name: "Sign-in requests" }).getByRole("listitem").first();
  await request.getByLabel("Code it shows").fill(askCode);
  await request.getByRole("button", { name: "Approve" }).click();
  await newcomer.waitForURL(base + "/today");
  await newcomer.getByRole("navigation", { name: "Main" }).waitFor();
  assert.deepEqual(newcomerWatch.errors, []);
  await freshBrowser.close();

  assert.deepEqual(watch.errors, []);
  assert.deepEqual(watch.foreign, []);
  checkBundle();
}

runTest(main, () => ({ browser, gateways: { gateway }, servers: [model?.server], folders: [home] }));
