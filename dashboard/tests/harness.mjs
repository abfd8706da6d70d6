// What the dashboard's browser tests share: finding chromium and the npm packages (or exiting 77,
// skipped), running the real quorvessan-world binary on a loopback port, calling its API, a model
// service on 127.0.0.1 speaking the OpenAI-compatible wire format, and the figures they print.

import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { createHmac, randomBytes } from "node:crypto";
import { existsSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import assert from "node:assert/strict";

export const SKIP = 77;
const here = dirname(fileURLToPath(import.meta.url));
export const dashboard = resolve(here, "..");

export function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

export function findChromium() {
  const wanted = process.env.QV_CHROMIUM;
  if (wanted) return existsSync(wanted) ? wanted : null;
  for (const name of ["chromium", "chromium-browser"]) {
    const found = spawnSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" });
    if (found.status === 0 && found.stdout.trim()) return found.stdout.trim();
  }
  return null;
}

export const binary = process.env.QV_WORLD_BINARY ? resolve(process.env.QV_WORLD_BINARY) : null;

// How long a wait on a fact may last (a page showing something, the gateway listening or stopping):
// set for the slowest machine the tests run on, two cores loaded by other work, and three times as
// long for a gateway built with a sanitizer, which runs two to ten times slower. Only a wait that
// fails takes it.
const sanitized =
  binary !== null && spawnSync("sh", ["-c", 'ldd "$0" | grep -q -e libasan -e libtsan', binary]).status === 0;
export const patience = (sanitized ? 3 : 1) * 60_000;

// What a run needs from this machine; exits 77 (skipped) when something is missing.
export function requirements() {
  if (!binary || !existsSync(binary)) skip("QV_WORLD_BINARY does not name the built quorvessan-world");
  if (!existsSync(join(dashboard, "build", "index.html"))) skip("no dashboard build (scripts/build-dashboard.sh makes it)");
  const chromiumPath = findChromium();
  if (!chromiumPath) skip("chromium not found");
  let chromium;
  try {
    ({ chromium } = createRequire(join(dashboard, "package.json"))("playwright-core"));
  } catch {
    skip("playwright-core is not installed (scripts/build-dashboard.sh runs npm ci)");
  }
  return { chromiumPath, chromium };
}

// ---- The gateway

export const token = randomBytes(24).toString("hex");

export function cleanEnv(homeDir, extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (k.startsWith("QUORVESSAN_WORLD_") || k.startsWith("PASSKEY_") || k === "GATEWAY_AUTH_TOKEN" || k === "SPDLOG_LEVEL" || k.startsWith("XDG_")) continue;
    env[k] = v;
  }
  return { ...env, HOME: homeDir, GATEWAY_AUTH_TOKEN: token, NO_COLOR: "1", ...extra };
}
export async function startGateway(homeDir, args = [], extraEnv = {}) {
  const child = spawn(binary, ["--port", "0", ...args, "start"], {
    env: cleanEnv(homeDir, extraEnv),
    cwd: homeDir,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  const port = await new Promise((resolvePort, reject) => {
    const timer = setTimeout(() => reject(new Error(`the gateway did not listen within ${patience / 1000} s:\n${log}`)), patience);
    const onData = (chunk) => {
      log += chunk;
      const m = /listening on [^\n]*:(\d+)\s*\n/.exec(log);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("error", (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the gateway exited with ${code} before listening:\n${log}`));
    });
  });
  return { child, port, log: () => log };
}

// Stops a gateway started above: SIGTERM, then SIGKILL when it has not ended within `patience`.
export async function stopGateway(g) {
  if (!g || g.child.exitCode !== null || g.child.signalCode !== null) return;
  g.child.kill("SIGTERM");
  await new Promise((r) => {
    const t = setTimeout(() => {
      g.child.kill("SIGKILL");
      r();
    }, patience);
    g.child.on("exit", () => {
      clearTimeout(t);
      r();
    });
  });
}

export async function call(base, method, path, bearer, body) {
  const headers = bearer ? { Authorization: `Bearer ${bearer}` } : {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const r = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  return { status: r.status, json: text ? (() => { try { return JSON.parse(text); } catch { return text; } })() : null };
}

export async function ok(base, method, path, bearer, body) {
  const r = await call(base, method, path, bearer, body);
  assert.ok(r.status >= 200 && r.status < 300, `${method} ${path} answered ${r.status}: ${JSON.stringify(r.json)}`);
  return r.json;
}

// With QV_DASHBOARD_SCREENSHOTS=<folder>, the pages are also saved as pictures there, to look at.
// Sets the local operator's password through the first-run routes, then signs in with it on the page.
export async function claimAndSignIn(page, base, username, password) {
  const local = await ok(base, "POST", "/api/auth/local-session", token);
  await ok(base, "POST", "/api/auth/claim", local.token, { username, password });
  await page.goto(base + "/signin");
  await page.getByLabel("User name").fill(username);
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.waitForURL(base + "/today");
}

export async function picture(page, name) {
  const folder = process.env.QV_DASHBOARD_SCREENSHOTS;
  if (folder) await page.screenshot({ path: join(folder, `${name}.png`), fullPage: true });
}

// Waits until the page has what it asked for: no request but the change stream starting or ending
// for half a second, and nothing in it still "Loading…". (The open change stream keeps the network
// from ever being idle, so Playwright's "networkidle" never comes.)
export async function settled(page) {
  let last = Date.now();
  const seen = (r) => {
    if (!r.url().includes("/api/events")) last = Date.now();
  };
  page.on("request", seen);
  page.on("requestfinished", seen);
  page.on("requestfailed", seen);
  try {
    await eventually("the page has loaded what it shows", async () => Date.now() - last >= 500 && (await page.getByText(/^Loading…$/).count()) === 0);
  } finally {
    page.off("request", seen);
    page.off("requestfinished", seen);
    page.off("requestfailed", seen);
  }
}

// Asks `check` again until it answers true, for at most `patience`.
export async function eventually(what, check) {
  const until = Date.now() + patience;
  while (!(await check())) {
    if (Date.now() > until) throw new Error(`never came true: ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// ---- A model service on 127.0.0.1 speaking the OpenAI-compatible wire format

// Answers each chat request with the next scripted reply (a list of stream events, and optionally a
// promise to wait for after the first one), and anything else (check-ins, unscripted asks) with a
// short plain answer. A reply with `forMessage` goes only to a request whose last user message holds
// that text: the gateway's own work (an agent taking up a task the chat made) may ask the model at any
// moment, and must not take the answer meant for the person's next turn. Records the conversations'
// requests.
export async function startFakeModel() {
  const script = [];
  const requests = [];
  const server = createServer((req, res) => {
    let raw = "";
    req.on("data", (c) => (raw += c));
    req.on("end", async () => {
      if (req.method === "GET" && req.url.endsWith("/models")) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: [{ id: "chat-1" }, { id: "chat-2" }] }));
        return;
      }
      let body = {};
      try {
        body = JSON.parse(raw || "{}");
      } catch {}
      const users = (body.messages ?? []).filter((m) => m.role === "user");
      const last = users.length ? users[users.length - 1].content : "";
      const lastText = typeof last === "string" ? last : JSON.stringify(last ?? "");
      const elsewhere = script.length > 0 && script[0].forMessage && !lastText.includes(script[0].forMessage);
      const aside = raw.includes("A scheduled heartbeat just fired") || script.length === 0 || elsewhere;
      const reply = aside ? { events: [textEvent("Nothing needs you today."), finishEvent("stop")] } : script.shift();
      if (!aside) requests.push(body);
      if (!body.stream) {
        const content = reply.events.map((e) => e.choices[0].delta.content ?? "").join("");
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(
          JSON.stringify({
            id: "chatcmpl-1",
            object: "chat.completion",
            model: "chat-1",
            choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }],
            usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
          }),
        );
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      for (const [i, e] of reply.events.entries()) {
        res.write(`data: ${JSON.stringify(e)}\n\n`);
        if (i === 0 && reply.holdAfterFirst) await reply.holdAfterFirst;
      }
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, script, requests, base: `http://127.0.0.1:${server.address().port}` };
}

export function textEvent(text) {
  return { choices: [{ index: 0, delta: { content: text } }] };
}
export function toolEvent(id, name, args) {
  const call = { index: 0, id, type: "function", function: { name, arguments: JSON.stringify(args) } };
  return { choices: [{ index: 0, delta: { tool_calls: [call] } }] };
}
export function finishEvent(reason) {
  return { choices: [{ index: 0, delta: {}, finish_reason: reason }] };
}

// ---- A live speech model on 127.0.0.1 speaking its WebSocket wire format

// Takes the gateway's live sessions (point QUORVESSAN_WORLD_GEMINI_LIVE_URL at `base`): records each
// connection's path, its setup message, the audio chunks (decoded) and the ends of the audio stream,
// and answers the setup with setupComplete once `holdSetup` (a promise, when set) settles. The test
// speaks for the model with send(message) and hangs up with hangUp().
export async function startFakeLiveModel() {
  let WebSocketServer;
  try {
    ({ WebSocketServer } = createRequire(join(dashboard, "package.json"))("ws"));
  } catch {
    skip("the ws package is not installed (scripts/build-dashboard.sh runs npm ci)");
  }
  const live = { targets: [], setups: [], chunks: [], streamEnds: 0, socket: null, holdSetup: null };
  const server = createServer();
  const wss = new WebSocketServer({ server });
  wss.on("connection", (socket, req) => {
    live.targets.push(req.url);
    live.socket = socket;
    socket.on("message", async (data) => {
      let message;
      try {
        message = JSON.parse(data.toString());
      } catch {
        return;
      }
      if (message.setup) {
        live.setups.push(message.setup);
        if (live.holdSetup) await live.holdSetup;
        socket.send(JSON.stringify({ setupComplete: {} }));
      }
      for (const c of message.realtimeInput?.mediaChunks ?? []) live.chunks.push({ mimeType: c.mimeType, bytes: Buffer.from(c.data, "base64") });
      if (message.realtimeInput?.audioStreamEnd) live.streamEnds++;
    });
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  live.server = server;
  live.base = `ws://127.0.0.1:${server.address().port}`;
  live.send = (message) => live.socket.send(JSON.stringify(message));
  live.hangUp = () => live.socket.close(1000);
  // Every audio byte received so far, in order.
  live.audio = () => Buffer.concat(live.chunks.map((c) => c.bytes));
  return live;
}

// The standard time-based one-time code (30 s, 6 digits, SHA-1) of a Base32 secret at `seconds`.
export function totp(base32, seconds) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = "";
  for (const ch of base32.replace(/=+$/, "")) bits += alphabet.indexOf(ch).toString(2).padStart(5, "0");
  const key = Buffer.from(bits.match(/.{8}/g).map((b) => parseInt(b, 2)));
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(seconds / 30)));
  const mac = createHmac("sha1", key).update(counter).digest();
  const at = mac[mac.length - 1] & 15;
  return String((mac.readUInt32BE(at) & 0x7fffffff) % 1_000_000).padStart(6, "0");
}

// ---- Figures

// What a first visit loads, gzipped, may not pass this; what a page fetches only when it needs it
// (the diagram drawer, the QR encoder) does not count against it.
export const UPFRONT_BUDGET_BYTES = 150 * 1024;

// The built assets in two parts, each file with its gzipped size: those a first visit loads (the
// page's script and stylesheet and every module they import statically, followed through the
// chunks) and those only fetched by a dynamic import, largest first.
export function bundleFigures() {
  const build = join(dashboard, "build");
  const assets = join(build, "assets");
  const gz = (name) => gzipSync(readFileSync(join(assets, name)), { level: 9 }).length;
  const html = readFileSync(join(build, "index.html"), "utf8");
  const upfront = new Set();
  const queue = [...html.matchAll(/(?:src|href)="\/assets\/([^"]+\.(?:js|css))"/g)].map((m) => m[1]);
  while (queue.length) {
    const name = queue.pop();
    if (upfront.has(name)) continue;
    upfront.add(name);
    if (!name.endsWith(".js")) continue;
    // `import{a as b}from"./x.js"`, `import"./x.js"`, `export{c}from"./x.js"`; never `import("./x.js")`.
    const code = readFileSync(join(assets, name), "utf8");
    for (const m of code.matchAll(/\b(?:import|export)\s*(?:[\w$*{}\s,]*?\bfrom\s*)?["']\.\/([^"']+\.(?:js|css))["']/g)) queue.push(m[1]);
  }
  const sized = (names) => names.map((name) => ({ name, bytes: gz(name) })).sort((a, b) => b.bytes - a.bytes);
  const all = readdirSync(assets).filter((n) => n.endsWith(".js") || n.endsWith(".css"));
  const first = sized(all.filter((n) => upfront.has(n)));
  const later = sized(all.filter((n) => !upfront.has(n)));
  return { upfront: first, upfrontBytes: sum(first), lazy: later, lazyBytes: sum(later) };
}

const sum = (files) => files.reduce((n, f) => n + f.bytes, 0);
const kb = (bytes) => `${(bytes / 1024).toFixed(1)} KB`;

// Prints both parts of the bundle and fails when what a first visit loads is over the budget.
export function checkBundle() {
  const f = bundleFigures();
  console.log(`dashboard bundle loaded up front: ${kb(f.upfrontBytes)} gzipped (budget ${kb(UPFRONT_BUDGET_BYTES)}): ${f.upfront.map((x) => `${x.name} ${kb(x.bytes)}`).join(", ")}`);
  console.log(`dashboard chunks loaded only when a page needs them: ${kb(f.lazyBytes)} gzipped in ${f.lazy.length} files, largest first:`);
  const shown = f.lazy.slice(0, 10);
  for (const x of shown) console.log(`  ${x.name} ${kb(x.bytes)}`);
  if (f.lazy.length > shown.length) console.log(`  … ${f.lazy.length - shown.length} more, ${kb(sum(f.lazy.slice(shown.length)))}`);
  assert.ok(f.upfront.length > 0, "the built page names no script or stylesheet under /assets/");
  assert.ok(
    f.upfrontBytes <= UPFRONT_BUDGET_BYTES,
    `what a first visit loads is ${kb(f.upfrontBytes)} gzipped, over the ${kb(UPFRONT_BUDGET_BYTES)} budget: ${f.upfront.map((x) => x.name).join(", ")}`,
  );
  return f;
}

// ---- The browser

// The accessibility rules axe-core finds broken on the page (or inside `selector`), each as
// "rule: what it says [elements]". Evaluated through the DevTools protocol, so the page's own
// script policy, which admits no inline script, stays as it is for everything else.
export async function axeViolations(page, selector) {
  const source = readFileSync(createRequire(join(dashboard, "package.json")).resolve("axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(source);
  const found = await page.evaluate(
    (within) => window.axe.run(within ? document.querySelector(within) : document, { resultTypes: ["violations"] }),
    selector ?? null,
  );
  return found.violations.map((v) => `${v.id}: ${v.help} [${v.nodes.map((n) => n.target.join(" ")).join("; ")}]`);
}

export async function launchBrowser(chromium, chromiumPath, extraArgs = []) {
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-background-networking", "--disable-dev-shm-usage", ...extraArgs],
  });
  // Each page's waits (a locator's, a navigation's) last as long as a wait on a fact here, not
  // Playwright's 30 s. newPage opens its context through newContext.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (...options) => {
    const context = await newContext(...options);
    context.setDefaultTimeout(patience);
    context.setDefaultNavigationTimeout(patience);
    return context;
  };
  return browser;
}

// Watches a page for console errors and requests to any host but the gateways in `origins`. A step
// that expects a request to fail says so with allow(part of the url, status or net error), for the
// current step only (set with `at`).
export function watchPage(page, origins) {
  const watch = { step: "start", errors: [], foreign: [], allowed: [], origins: new Set(origins) };
  watch.at = (step) => (watch.step = step);
  watch.allow = (part, status) => watch.allowed.push([watch.step, part, status]);
  page.on("console", (m) => {
    if (m.type() !== "error") return;
    const url = m.location()?.url ?? "";
    const allowed = watch.allowed.some(([s, part, status]) => s === watch.step && url.includes(part) && m.text().includes(String(status)));
    if (!allowed) watch.errors.push(`[${watch.step}] ${m.text()} ${url}`);
  });
  page.on("pageerror", (e) => watch.errors.push(`[${watch.step}] ${e.message}`));
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.protocol !== "data:" && !watch.origins.has(u.origin)) watch.foreign.push(r.url());
  });
  return watch;
}

// Runs a test's `main`, then closes whatever `opened()` names (read at the end, since the test opens
// them as it goes), failed or not; exits 1 on a failure, with each gateway's last log lines.
export async function runTest(main, opened) {
  let failed = false;
  try {
    await main();
  } catch (err) {
    failed = true;
    console.error(err);
    for (const [name, g] of Object.entries(opened().gateways)) {
      if (g) console.error(`--- ${name} log (tail)\n${g.log().split("\n").slice(-40).join("\n")}`);
    }
  } finally {
    const { browser, browsers = [], gateways, servers = [], folders = [] } = opened();
    for (const b of [browser, ...browsers]) if (b) await b.close().catch(() => {});
    for (const g of Object.values(gateways)) await stopGateway(g);
    for (const s of servers) s?.close();
    for (const f of folders) rmSync(f, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}
