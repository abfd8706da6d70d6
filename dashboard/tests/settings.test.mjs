// The dashboard's settings and vault pages in a real browser (Debian's chromium, headless, driven by
// playwright-core) against the real quorvessan-world binary on a loopback port, with a model service
// on 127.0.0.1.
//
//   QV_WORLD_BINARY=build/gateway/quorvessan-world node dashboard/tests/settings.test.mjs
//
// Exits 77 (skipped) when something it needs is not on this machine.

import { chmodSync, mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import {
  claimAndSignIn,
  dashboard,
  eventually,
  launchBrowser,
  ok,
  picture,
  requirements,
  runTest,
  startFakeModel,
  startGateway,
  token,
  watchPage,
  settled,
} from "./harness.mjs";

const { chromiumPath, chromium } = requirements();
let jsQR;
try {
  jsQR = createRequire(join(dashboard, "package.json"))("jsqr");
} catch {
  console.log("SKIPPED: jsqr is not installed (scripts/build-dashboard.sh runs npm ci)");
  process.exit(77);
}

const USER = "operator";
const PASSWORD = "Quiet-Harbor-Lantern-93!";
const VAULT_PASSWORD = "Copper-Meadow-Violin-58?";
const MEMBER_PASSWORD = "Violet-Orchard-Compass-22";
const INVITE = "settings-member-invite";
const home = mkdtempSync(join(tmpdir(), "qv-dashboard-settings-"));
const remoteHome = mkdtempSync(join(tmpdir(), "qv-dashboard-remote-"));
let gateway;
let remoteGateway;
let model;
let s3;
let browser;


// An S3-compatible object store on 127.0.0.1 (path-style addresses): PUT stores, a list-type=2 GET
// lists, DELETE removes. `refuseNext` makes the next PUT answer 403 as a real store does.
async function startFakeS3() {
  const objects = new Map();
  const requests = [];
  const fake = { objects, requests, refuseNext: false };
  fake.server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url, "http://store");
      requests.push({ method: req.method, path: url.pathname, authorization: req.headers.authorization ?? "" });
      if (req.method === "PUT") {
        if (fake.refuseNext) {
          fake.refuseNext = false;
          res.writeHead(403, { "Content-Type": "application/xml" });
          res.end("<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>");
          return;
        }
        objects.set(url.pathname, Buffer.concat(chunks));
        res.writeHead(200);
        res.end();
      } else if (req.method === "GET" && url.searchParams.get("list-type") === "2") {
        const bucket = url.pathname.replace(/\/+$/, "");
        const keys = [...objects.keys()].filter((k) => k.startsWith(bucket + "/")).map((k) => k.slice(bucket.length + 1));
        res.writeHead(200, { "Content-Type": "application/xml" });
        res.end(
          `<?xml version="1.0" encoding="UTF-8"?><ListBucketResult><Name>backups</Name>` +
            keys.map((k) => `<Contents><Key>${k}</Key></Contents>`).join("") +
            `</ListBucketResult>`,
        );
      } else if (req.method === "DELETE") {
        objects.delete(url.pathname);
        res.writeHead(204);
        res.end();
      } else {
        res.writeHead(400);
        res.end();
      }
    });
  });
  await new Promise((r) => fake.server.listen(0, "127.0.0.1", r));
  fake.endpoint = `http://127.0.0.1:${fake.server.address().port}`;
  return fake;
}

// A `tailscale` (and a `claude`) first on PATH; the first reports a signed-in machine serving the
// port written to `<folder>/port` once the gateway listens.
function fakeTailscale(folder) {
  const bin = join(folder, "bin");
  mkdirSync(bin);
  const status = JSON.stringify({ BackendState: "Running", Self: { HostName: "box", DNSName: "box.tail1.ts.net." }, MagicDNSSuffix: "tail1.ts.net" });
  writeFileSync(
    join(bin, "tailscale"),
    [
      "#!/bin/sh",
      'case "$1" in',
      "  version) echo 1.80.0 ;;",
      `  status) printf '%s' '${status}' ;;`,
      `  serve) if [ "$2" = status ]; then printf 'https://box.tail1.ts.net (tailnet only)\n|-- / proxy http://127.0.0.1:%s\n' "$(/bin/cat '${folder}/port')"; else exit 1; fi ;;`,
      "  *) exit 1 ;;",
      "esac",
      "",
    ].join("\n"),
  );
  chmodSync(join(bin, "tailscale"), 0o755);
  // And a coding agent that answers.
  writeFileSync(
    join(bin, "claude"),
    ['#!/bin/sh', 'if [ "$1" = --version ]; then echo "2.0.1 (fake)"; exit 0; fi', 'echo "Hello from the fake claude."', ""].join("\n"),
  );
  chmodSync(join(bin, "claude"), 0o755);
  return bin;
}

// The vault: secrets kept everywhere, for an entity and for a project, and read back; the entity's
// own taking the place of the one kept everywhere; a list of them paged; a CSV export imported
// after its preview; the generator and the strength of what is typed. Failed requests keep what was
// typed.
async function vaultSteps(page, base, watch) {
  watch.at("vault");
  const studio = await ok(base, "POST", "/api/entities", token, { name: "Garden Studio" });
  const studioId = studio.id ?? studio.entity?.id;
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Vault" }).click();
  await page.getByLabel("Master password", { exact: true }).fill(VAULT_PASSWORD);
  await page.getByLabel("Master password again").fill(VAULT_PASSWORD);
  await page.getByRole("button", { name: "Set up the vault" }).click();
  await page.getByRole("button", { name: "I have kept it: continue" }).click();
  const session = await page.evaluate(() => localStorage.getItem("qv.session"));

  const secrets = page.getByRole("region", { name: "Secrets" });
  const keep = secrets.getByRole("form", { name: "Keep a secret" });
  const inScope = secrets.getByRole("list", { name: "Secrets of this scope" });
  await secrets.getByText("No secrets in this scope.").waitFor();
  await keep.getByLabel("Name").fill("STRIPE_API_KEY");
  await keep.getByLabel("Value").fill("sk_global_111");
  await keep.getByRole("button", { name: "Keep secret" }).click();
  await inScope.getByRole("listitem", { name: "STRIPE_API_KEY" }).waitFor();
  assert.equal(await keep.getByLabel("Name").inputValue(), "");

  // The entity's own, kept after a dropped connection.
  await secrets.getByRole("combobox", { name: "Scope" }).selectOption({ label: "Entity · Garden Studio" });
  await secrets.getByText("No secrets in this scope.").waitFor();
  watch.at("vault secret, dropped");
  watch.allow("/api/vault/secrets", "ERR_FAILED");
  await page.route("**/api/vault/secrets", (route) => (route.request().method() === "POST" ? route.abort() : route.continue()));
  await keep.getByLabel("Name").fill("STRIPE_API_KEY");
  await keep.getByLabel("Value").fill("sk_entity_222");
  await keep.getByRole("button", { name: "Keep secret" }).click();
  await keep.getByRole("alert").filter({ hasText: "Could not keep the secret. Cannot reach the gateway" }).waitFor();
  assert.equal(await keep.getByLabel("Name").inputValue(), "STRIPE_API_KEY");
  assert.equal(await keep.getByLabel("Value").inputValue(), "sk_entity_222");
  await page.unroute("**/api/vault/secrets");
  watch.at("vault secrets");
  await keep.getByRole("button", { name: "Keep secret" }).click();
  const entitySecret = inScope.getByRole("listitem", { name: "STRIPE_API_KEY" });
  await entitySecret.getByRole("button", { name: "Show STRIPE_API_KEY" }).click();
  await entitySecret.getByText("sk_entity_222").waitFor();
  const resolved = await ok(base, "GET", `/api/vault/secrets/STRIPE_API_KEY?scope=entity:${studioId}&resolve=true`, session);
  assert.equal(resolved.value, "sk_entity_222");

  // A project named here; it falls back to the one kept everywhere.
  await secrets.getByRole("combobox", { name: "Scope" }).selectOption({ label: "A project…" });
  await secrets.getByLabel("Project name").fill("website");
  await keep.getByLabel("Name").fill("DEPLOY_TOKEN");
  await keep.getByLabel("Value").fill("dep_333");
  await keep.getByRole("button", { name: "Keep secret" }).click();
  await inScope.getByRole("listitem", { name: "DEPLOY_TOKEN" }).waitFor();
  const fallback = await ok(base, "GET", "/api/vault/secrets/STRIPE_API_KEY?scope=project:website&resolve=true", session);
  assert.equal(fallback.value, "sk_global_111");
  const used = secrets.getByRole("list", { name: "Scopes in use" });
  await used.getByText("Everywhere · 1 secret").waitFor();
  await used.getByText("Entity · Garden Studio · 1 secret").waitFor();
  await used.getByText("Project · website · 1 secret").waitFor();

  // Deleted from the entity: the one kept everywhere stays.
  await secrets.getByRole("combobox", { name: "Scope" }).selectOption({ label: "Entity · Garden Studio" });
  await inScope.getByRole("button", { name: "Delete STRIPE_API_KEY" }).click();
  await secrets.getByText("No secrets in this scope.").waitFor();
  assert.deepEqual((await ok(base, "GET", "/api/vault/secrets?scope=global", session)).keys, ["STRIPE_API_KEY"]);

  // More secrets than a page holds.
  for (let i = 0; i < 21; i++) {
    await ok(base, "POST", "/api/vault/secrets", session, { key: `BULK_${String(i).padStart(2, "0")}`, value: `v${i}`, scope: "project:bulk" });
  }
  await page.reload();
  await secrets.getByRole("combobox", { name: "Scope" }).selectOption({ label: "Project · bulk" });
  const secretPager = secrets.getByRole("navigation", { name: "Pages of secrets" });
  await secretPager.getByText("1–20 of 21").waitFor();
  await secretPager.getByRole("button", { name: "Next" }).click();
  await secretPager.getByText("21–21 of 21").waitFor();
  await picture(page, "vault-secrets");

  // A CSV export: one that is not a password export is refused in words and stays to correct; a
  // browser's export is previewed, then imported.
  watch.at("vault import, refused");
  watch.allow("/api/vault/import/csv", 400);
  const importing = page.getByRole("region", { name: "Import logins" });
  await importing.getByLabel("Or paste it").fill("colour,size\nred,large\n");
  await importing.getByRole("button", { name: "Preview" }).click();
  await importing
    .getByRole("alert")
    .filter({ hasText: "Could not import. The gateway could not use this request: this does not look like a password export" })
    .waitFor();
  assert.equal(await importing.getByLabel("Or paste it").inputValue(), "colour,size\nred,large\n");
  watch.at("vault import");
  const csv = "name,url,username,password\nPotting supplies,https://pots.example,ann,Pot-Pass-1\nSeed catalogue,https://seeds.example,ann,Seed-Pass-2\nBlank,https://blank.example,,\n";
  await importing.getByLabel("CSV file").setInputFiles({ name: "passwords.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
  await eventually("the file is read into the box", async () => (await importing.getByLabel("Or paste it").inputValue()) === csv);
  await importing.getByRole("button", { name: "Preview" }).click();
  await importing.getByRole("status").filter({ hasText: "2 logins found in a Chrome / Edge / Brave export." }).waitFor();
  await importing.getByRole("list", { name: "Rows that will be skipped" }).getByText("row 4: nothing to import (empty login)").waitFor();
  await importing.getByRole("button", { name: "Import" }).click();
  await importing.getByRole("status").filter({ hasText: "Imported 2 logins. 1 skipped." }).waitFor();
  const items = page.getByRole("list", { name: "Vault items" });
  await items.getByText("Potting supplies").waitFor();
  await items.getByText("Seed catalogue").waitFor();

  // The generator: a password of the length asked, rated; a typed one rated as typed; a passphrase;
  // one handed to the new-login form.
  watch.at("generator");
  const generator = page.getByRole("form", { name: "Password generator" });
  await generator.getByLabel("Length").fill("24");
  await generator.getByRole("button", { name: "Generate" }).click();
  const made = generator.getByLabel("Password to use or check");
  await eventually("a password is made", async () => (await made.inputValue()).length === 24);
  await generator.getByRole("status").filter({ hasText: /^Strength: Very strong\./ }).waitFor();
  await made.fill("password");
  await generator.getByRole("status").filter({ hasText: /^Strength: Very weak\./ }).waitFor();
  await generator.getByLabel("Kind").selectOption("passphrase");
  await generator.getByRole("spinbutton", { name: "Words" }).fill("4");
  await generator.getByRole("button", { name: "Generate" }).click();
  await eventually("a passphrase is made", async () => (await made.inputValue()).split("-").length === 4);
  const phrase = await made.inputValue();
  await generator.getByRole("button", { name: "Use for a new login" }).click();
  const newLogin = page.getByRole("form", { name: "New login" }).getByLabel("Password (optional)");
  await eventually("the new login has the passphrase", async () => (await newLogin.inputValue()) === phrase);
  await picture(page, "vault-tools");
  // The unlocked vault and the settings fit a phone's width.
  await page.setViewportSize({ width: 390, height: 844 });
  for (const path of ["/vault", "/settings"]) {
    await page.goto(base + path);
    await page.getByRole("heading", { level: 1 }).first().waitFor();
    await settled(page);
    const wider = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(wider <= 0, `${path} is ${wider} px wider than a phone screen`);
  }
  await page.setViewportSize({ width: 1200, height: 900 });
}

// The image a locator shows, decoded as a QR code by jsQR: its text, or null.
// A person who signed up sees in Settings only what their account may do: none of the gateway's own
// settings, nothing that answers 403, their workspace by a name, and a navigation they can choose;
// no page they can open has a request refused.
async function memberSteps(base) {
  const signed = await ok(base, "POST", "/api/auth/register", null, { username: "rosalind", password: MEMBER_PASSWORD, inviteCode: INVITE });
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const watch = watchPage(page, [base]);
  watch.at("member settings");
  await page.goto(base + "/signin");
  await page.evaluate((t) => localStorage.setItem("qv.session", t), signed.token);
  await page.goto(base + "/settings");
  await page.getByRole("region", { name: "Passkeys" }).waitFor();
  await page.getByText("set by the gateway's operator; here are the settings of your own account").waitFor();
  for (const name of ["Models", "Coding agents", "Backups", "Conversation memory"]) {
    assert.equal(await page.getByRole("region", { name, exact: true }).count(), 0, `a member is shown ${name}`);
  }
  assert.equal(await page.getByText("Add a model provider").count(), 0, "a member is offered to add a model provider");
  const providers = page.getByRole("list", { name: "Model providers" });
  await providers.getByRole("listitem").first().waitFor();
  assert.equal(await providers.getByRole("button").count(), 0, "a member is offered the providers' operator actions");
  await page.getByRole("list", { name: "Workspaces" }).getByRole("listitem", { name: "Your own workspace (rosalind)" }).waitFor();
  // The gateway's usage and cost are the operator's.
  assert.equal(await page.getByRole("region", { name: "Usage and cost" }).count(), 0, "a member is shown the gateway's usage");

  // The focused navigation, chosen here and kept in the profile.
  watch.at("member navigation");
  const nav = page.getByRole("navigation", { name: "Main" });
  await nav.getByRole("link", { name: "Entities" }).waitFor();
  const choose = page.getByRole("form", { name: "Choose the navigation" });
  await choose.getByLabel(/Only the day's work/).check();
  await choose.getByRole("button", { name: "Save the navigation" }).click();
  await eventually("the navigation is focused", async () => (await nav.getByRole("link", { name: "Entities" }).count()) === 0);
  await nav.getByRole("link", { name: "Tasks" }).waitFor();
  assert.equal((await ok(base, "GET", "/api/auth/me", signed.token)).profile.workingStyle, "linear");
  await page.getByRole("form", { name: "Choose the navigation" }).getByLabel(/Only the day's work/).waitFor();
  assert.equal(await page.getByRole("form", { name: "Choose the navigation" }).getByLabel(/Only the day's work/).isChecked(), true);
  await page.getByRole("form", { name: "Choose the navigation" }).getByLabel("Every page").check();
  await page.getByRole("form", { name: "Choose the navigation" }).getByRole("button", { name: "Save the navigation" }).click();
  await nav.getByRole("link", { name: "Entities" }).waitFor();
  await page.getByRole("region", { name: "Passkeys" }).getByText("No passkeys yet.").waitFor();

  // Every page in the member's navigation, and their own space's page, loads with no request refused.
  watch.at("member pages");
  const labels = await nav.getByRole("link").allTextContents();
  const personal = (await ok(base, "GET", "/api/entities", signed.token)).items.find((e) => e.isPersonal);
  const main = page.locator("main");
  const loaded = async (where) => {
    await main.locator("h1").first().waitFor();
    await eventually(`${where} has loaded`, async () => (await main.getByText("Loading…", { exact: true }).count()) === 0);
  };
  for (const label of labels) {
    await nav.getByRole("link", { name: label, exact: true }).click();
    await loaded(label);
  }
  await page.goto(`${base}/entities/${encodeURIComponent(personal.id)}`);
  await loaded("their own space");

  // A snoozed task reads as moved later in the feed, not as a retry.
  watch.at("member snooze");
  const task = await ok(base, "POST", "/api/tasks", signed.token, { title: "Water the seedlings", entity_id: personal.id });
  await ok(base, "POST", `/api/tasks/${encodeURIComponent(task.id)}/snooze`, signed.token, { hours: 2 });
  await nav.getByRole("link", { name: "Today", exact: true }).click();
  const snoozed = page.getByRole("region", { name: "What happened" }).getByRole("listitem").filter({ hasText: "Snoozed 2h" });
  await snoozed.getByText(/^Task rescheduled · /).waitFor();
  assert.equal(await snoozed.getByText(/retry/i).count(), 0);

  assert.deepEqual(watch.errors, [], "a member's pages showed a refused request or a console error");
  assert.deepEqual(watch.foreign, []);
  await context.close();
}

async function readQr(context, locator) {
  const png = (await locator.screenshot()).toString("base64");
  const scratch = await context.newPage();
  try {
    const { width, height, pixels } = await scratch.evaluate(async (src) => {
      const img = new Image();
      img.src = src;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const g = canvas.getContext("2d");
      g.drawImage(img, 0, 0);
      const data = g.getImageData(0, 0, canvas.width, canvas.height).data;
      return { width: canvas.width, height: canvas.height, pixels: Array.from(data) };
    }, `data:image/png;base64,${png}`);
    return jsQR(Uint8ClampedArray.from(pixels), width, height)?.data ?? null;
  } finally {
    await scratch.close();
  }
}

async function main() {
  model = await startFakeModel();
  const config = join(home, "world.toml");
  writeFileSync(
    config,
    [
      `[llm]`,
      `provider = "chatlab"`,
      ``,
      `[llm.providers.chatlab]`,
      `base_url = "${model.base}/v1"`,
      `api_key_env = "QV_TEST_CHAT_KEY"`,
      ``,
      `[routing.model_tiers.operator]`,
      `provider = "chatlab"`,
      `model = "chat-1"`,
      `mode = "deep"`,
      ``,
      `[routing.model_tiers.interpreter]`,
      `provider = "chatlab"`,
      `model = "chat-1"`,
      `mode = "fast"`,
      ``,
    ].join("\n"),
  );
  // The local-network probe points at 127.0.0.1, so this machine's own network plays no part.
  const noLan = { QUORVESSAN_WORLD_LAN_PROBE_ADDRESS: "127.0.0.1" };
  gateway = await startGateway(home, ["--config", config], { QV_TEST_CHAT_KEY: "sk-chat-test", QUORVESSAN_WORLD_INVITE_CODE: INVITE, ...noLan });
  const base = `http://127.0.0.1:${gateway.port}`;

  browser = await launchBrowser(chromium, chromiumPath);
  const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
  const page = await context.newPage();
  const watch = watchPage(page, [base]);
  await claimAndSignIn(page, base, USER, PASSWORD);
  await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Settings" }).click();
  await page.waitForURL(base + "/settings");

  // The mode, saved and shown again after a reload.
  watch.at("mode");
  const mode = page.getByRole("form", { name: "Mode" });
  await mode.getByLabel("How the models work").selectOption("fast");
  await mode.getByRole("button", { name: "Save mode" }).click();
  await mode.getByRole("status").filter({ hasText: "Mode saved." }).waitFor();
  assert.equal((await ok(base, "GET", "/api/llm/mode", token)).mode, "fast");
  await page.reload();
  await page.getByRole("form", { name: "Mode" }).getByRole("button", { name: "Save mode" }).waitFor();
  assert.equal(await page.getByRole("form", { name: "Mode" }).getByLabel("How the models work").inputValue(), "fast");

  // The default model: a save on a dropped connection is said in words and keeps the choice; the
  // next one is stored, and shows after a reload.
  watch.at("default model, dropped");
  watch.allow("/api/llm/profile", "ERR_FAILED");
  const chosen = page.getByRole("form", { name: "Default model" });
  await chosen.getByText(/^Now: /).waitFor();
  await chosen.getByLabel("Provider").selectOption("chatlab");
  await chosen.getByLabel("Model").fill("chat-2");
  await page.route("**/api/llm/profile", (route) => (route.request().method() === "POST" ? route.abort() : route.continue()));
  await chosen.getByRole("button", { name: "Save default model" }).click();
  await chosen
    .getByRole("alert")
    .filter({ hasText: "Could not save the default model. Cannot reach the gateway: check that it is running, then try again." })
    .waitFor();
  assert.equal(await chosen.getByLabel("Model").inputValue(), "chat-2");
  await page.unroute("**/api/llm/profile");
  watch.at("default model");
  await chosen.getByRole("button", { name: "Save default model" }).click();
  await chosen.getByRole("status").filter({ hasText: "Default model saved." }).waitFor();
  await chosen.getByText(/^Now: chatlab · chat-2/).waitFor();
  const profile = await ok(base, "GET", "/api/llm/profile", token);
  assert.equal(profile.provider, "chatlab", JSON.stringify(profile));
  assert.equal(profile.model, "chat-2", JSON.stringify(profile));
  await page.reload();
  await page.getByRole("form", { name: "Default model" }).getByText(/^Now: chatlab · chat-2/).waitFor();
  assert.equal(await page.getByRole("form", { name: "Default model" }).getByLabel("Model").inputValue(), "chat-2");

  // A tier gets another model and effort.
  watch.at("tiers");
  const interpreter = page.getByRole("form", { name: "Tier interpreter" });
  await interpreter.getByLabel("Model").fill("chat-2");
  await interpreter.getByLabel("Effort").selectOption("balance");
  await interpreter.getByRole("button", { name: "Save tier" }).click();
  await interpreter.getByRole("status").filter({ hasText: "Tier interpreter saved." }).waitFor();
  const tiers = await ok(base, "GET", "/api/routing/model-tiers", token);
  assert.deepEqual(
    tiers.find((t) => t.tier === "interpreter"),
    { tier: "interpreter", provider: "chatlab", model: "chat-2", mode: "balance" },
  );
  await page.reload();
  const interpreterAgain = page.getByRole("form", { name: "Tier interpreter" });
  await interpreterAgain.getByRole("button", { name: "Save tier" }).waitFor();
  assert.equal(await interpreterAgain.getByLabel("Model").inputValue(), "chat-2");
  assert.equal(await interpreterAgain.getByLabel("Effort").inputValue(), "balance");
  assert.equal(await page.getByRole("form", { name: "Tier operator" }).getByLabel("Effort").inputValue(), "deep");

  // Named models: two added, the default moved from the first to the second.
  watch.at("named models");
  const adding = page.getByRole("form", { name: "Add a named model" });
  const named = page.getByRole("list", { name: "Named models" });
  await adding.getByLabel("Provider").selectOption("chatlab");
  await adding.getByLabel("Model").fill("chat-1");
  await adding.getByLabel("Make it the default").check();
  await adding.getByRole("button", { name: "Add model" }).click();
  await named.getByRole("listitem", { name: "chat-1" }).getByText("chatlab · the default").waitFor();
  assert.equal(await adding.getByLabel("Model").inputValue(), "");
  await adding.getByLabel("Model").fill("chat-2");
  await adding.getByRole("button", { name: "Add model" }).click();
  await named.getByRole("button", { name: "Make chat-2 the default" }).click();
  await named.getByRole("listitem", { name: "chat-2" }).getByText("chatlab · the default").waitFor();
  await page.reload();
  await named.getByRole("listitem", { name: "chat-2" }).getByText("chatlab · the default").waitFor();
  await named.getByRole("button", { name: "Make chat-1 the default" }).waitFor();

  // Where work can run: the configured provider, metered.
  await page.getByRole("list", { name: "Where work can run" }).getByText(/^metered API · Needs QV_TEST_CHAT_KEY/).waitFor();
  await picture(page, "settings-models");

  // Remote access where no other device can reach the gateway: the report says so, and the pairing
  // code cannot be made, in words.
  watch.at("remote access, unreachable");
  watch.allow("/api/pair/payload", 503);
  const report = page.getByRole("definition").filter({ hasText: "nothing yet: no address outside this computer reaches the gateway" });
  await report.waitFor();
  await page.getByRole("region", { name: "Remote access" }).getByText("not installed").waitFor();
  await page.getByRole("button", { name: "Show pairing code" }).click();
  await page
    .getByRole("alert")
    .filter({ hasText: "Could not make the pairing code. No address outside this computer reaches the gateway yet" })
    .waitFor();

  // Backups without object storage: said in words.
  watch.at("backup, not set up");
  watch.allow("/api/admin/backup", 503);
  const backups = page.getByRole("region", { name: "Backups" });
  await backups.getByText("Object storage for backups is not set up: give the gateway BACKUP_S3_ENDPOINT").first().waitFor();
  await backups.getByRole("button", { name: "Back up now" }).click();
  await backups.getByRole("alert").filter({ hasText: "Could not back up. Object storage for backups is not set up: give the gateway BACKUP_S3_ENDPOINT" }).waitFor();
  await picture(page, "settings-remote-unreachable");

  // Coding agents: none on this gateway's PATH, each said so.
  watch.at("coding agents");
  await page
    .getByRole("list", { name: "Coding agents" })
    .getByRole("listitem", { name: "cursor-agent" })
    .getByText("`cursor-agent` was not found on PATH or in the usual install locations.")
    .waitFor();

  await vaultSteps(page, base, watch);
  await memberSteps(base);

  // A second gateway, reachable through Tailscale and with object storage for its backups.
  watch.at("remote access");
  s3 = await startFakeS3();
  const tailscaleBin = fakeTailscale(remoteHome);
  remoteGateway = await startGateway(remoteHome, [], {
    ...noLan,
    PATH: `${tailscaleBin}:${process.env.PATH}`,
    BACKUP_S3_ENDPOINT: s3.endpoint,
    BACKUP_S3_BUCKET: "backups",
    BACKUP_S3_ACCESS_KEY_ID: "AKTESTKEY",
    BACKUP_S3_SECRET_ACCESS_KEY: "test-secret-key",
  });
  // The port the system picked, which the report must compare Tailscale's answer with.
  writeFileSync(join(remoteHome, "port"), String(remoteGateway.port));
  const remoteBase = `http://127.0.0.1:${remoteGateway.port}`;
  watch.origins.add(remoteBase);
  await claimAndSignIn(page, remoteBase, USER, PASSWORD);
  await page.goto(remoteBase + "/settings");
  const remote = page.getByRole("region", { name: "Remote access" });
  await remote.getByText("connected as box.tail1.ts.net, serving this gateway").waitFor();
  await remote.getByRole("definition").filter({ hasText: "https://box.tail1.ts.net" }).first().waitFor();
  // By keyboard: the next stop after "Check again" shows the code.
  await remote.getByRole("button", { name: "Check again" }).focus();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Show pairing code");
  await page.keyboard.press("Enter");
  const code = remote.getByRole("img", { name: "Pairing code for https://box.tail1.ts.net" });
  await code.waitFor();
  const payload = await ok(remoteBase, "GET", "/api/pair/payload", token);
  assert.equal(payload.url, "https://box.tail1.ts.net", JSON.stringify(payload));
  const scanned = await readQr(context, code);
  assert.ok(scanned, "the pairing code does not read as a QR code");
  assert.deepEqual(JSON.parse(scanned), payload);
  await picture(page, "settings-pairing");
  // At a phone's width the code still fits.
  await page.setViewportSize({ width: 390, height: 844 });
  const box = await code.boundingBox();
  assert.ok(box && box.x >= 0 && box.x + box.width <= 390, `the code overflows a phone's width: ${JSON.stringify(box)}`);
  assert.ok(JSON.parse((await readQr(context, code)) ?? "null")?.url === payload.url, "the code does not read at a phone's width");
  await page.setViewportSize({ width: 1200, height: 900 });
  await remote.getByRole("button", { name: "Hide the code" }).click();
  await code.waitFor({ state: "detached" });

  // A coding agent found on PATH answers its test.
  watch.at("coding agent test");
  const claude = page.getByRole("list", { name: "Coding agents" }).getByRole("listitem", { name: "claude" });
  await claude.getByText(/^2\.0\.1 \(fake\) · /).waitFor();
  await claude.getByRole("button", { name: "Test claude" }).click();
  await claude.getByRole("status").filter({ hasText: "It answers: Hello from the fake claude." }).waitFor();

  // Back up now: a store that refuses is said in words; the next try stores the archive, the database first.
  watch.at("backup refused");
  watch.allow("/api/admin/backup", 500);
  s3.refuseNext = true;
  const remoteBackups = page.getByRole("region", { name: "Backups" });
  await remoteBackups.getByText(`Backups go to the bucket backups at ${s3.endpoint}.`).waitFor();
  await remoteBackups.getByText("No backups stored yet.").waitFor();
  await remoteBackups.getByRole("button", { name: "Back up now" }).click();
  await remoteBackups.getByRole("alert").filter({ hasText: "Could not back up. The backup failed:" }).waitFor();
  assert.equal(s3.objects.size, 0);
  watch.at("backup");
  await remoteBackups.getByRole("button", { name: "Back up now" }).click();
  const backedUp = remoteBackups.getByRole("status").filter({ hasText: /^Backed up at .*: quorvessan-world\/main-.*Z\.tar, [\d.]+ KB\.$/ });
  await backedUp.waitFor();
  assert.equal(await remoteBackups.getByRole("alert").count(), 0, "the earlier failure is still shown");
  assert.equal(s3.objects.size, 1);
  const [[path, stored]] = [...s3.objects.entries()];
  await remoteBackups.getByText("1 stored, newest first:").waitFor();
  await remoteBackups.getByRole("list", { name: "Stored backups" }).getByText(path.replace(/^\/backups\//, "")).waitFor();
  assert.match(path, /^\/backups\/quorvessan-world\/main-/);
  // A tar archive: the folder db/, then the database copy's header and its first bytes.
  assert.equal(stored.subarray(257, 263).toString("latin1"), "ustar\0", "the stored object is not a tar archive");
  assert.equal(stored.subarray(512, 534).toString("latin1"), "db/quorvessan.sqlite3\0", "the archive does not start with the database");
  assert.equal(stored.subarray(1024, 1040).toString("latin1"), "SQLite format 3\0", "the archived database is not the database");
  const put = s3.requests.find((r) => r.method === "PUT" && r.path === path);
  assert.match(put.authorization, /^AWS4-HMAC-SHA256 Credential=AKTESTKEY\//);
  await picture(page, "settings-backup");

  assert.deepEqual(watch.foreign, [], "the dashboard asked a host other than the gateway");
  assert.deepEqual(watch.errors, [], "the browser's console showed errors");
}

await runTest(main, () => ({
  browser,
  gateways: { gateway, "second gateway": remoteGateway },
  servers: [model?.server, s3?.server],
  folders: [home, remoteHome],
}));
