// A page of another site against the gateway, in Debian's chromium: the browser is told that
// attacker.example is 127.0.0.1 (as a name its owner points at this machine would be), the page comes
// from a server of the attacker's on loopback, and nothing it asks the gateway for is answered but
// with 421 (under its own name) or 403 (its requests that change something, sent to 127.0.0.1).
//
//   QV_WORLD_BINARY=build/gateway/quorvessan-world node dashboard/tests/rebinding.test.mjs

import { mkdtempSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import assert from "node:assert/strict";
import * as harness from "./harness.mjs";
import { call, launchBrowser, requirements, runTest } from "./harness.mjs";

const { chromiumPath, chromium } = requirements();

const home = mkdtempSync(join(tmpdir(), "qv-dashboard-rebinding-"));
let gateway;
let attacker;
let browser;

const ATTACKER_PAGE = `<!doctype html><title>Win a prize</title><p>Loading…</p>`;

async function main() {
  gateway = await harness.startGateway(home);
  const base = `http://127.0.0.1:${gateway.port}`;
  attacker = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(ATTACKER_PAGE);
  });
  await new Promise((done) => attacker.listen(0, "127.0.0.1", done));
  const attackerPort = attacker.address().port;

  browser = await launchBrowser(chromium, chromiumPath, ["--host-resolver-rules=MAP attacker.example 127.0.0.1"]);
  const page = await browser.newPage();
  const statuses = [];
  page.on("response", (r) => {
    const url = new URL(r.url());
    if (url.port === String(gateway.port)) statuses.push([r.request().method(), url.host + url.pathname, r.status()]);
  });

  // The gateway under the attacker's name: every page and route is 421, the dashboard included.
  for (const path of ["/", "/api/auth/first-run", "/health", "/assets/none.js"]) {
    const r = await page.goto(`http://attacker.example:${gateway.port}${path}`);
    assert.equal(r.status(), 421, `${path} under the attacker's name`);
    assert.match(await page.textContent("body"), /does not answer to the name `attacker\.example:\d+`/);
  }

  // The attacker's page sends what a page may send without asking: a form-like POST to the gateway's
  // loopback address, and requests to the gateway under its own name.
  await page.goto(`http://attacker.example:${attackerPort}/`);
  const registration = JSON.stringify({ username: "eve", password: "a long passphrase here" });
  await page.evaluate(
    async ({ port, body }) => {
      const tries = [
        [`http://127.0.0.1:${port}/api/auth/register`, "POST"],
        [`http://localhost:${port}/api/auth/register`, "POST"],
        [`http://127.0.0.1:${port}/api/tasks`, "POST"],
        [`http://attacker.example:${port}/api/auth/register`, "POST"],
        [`http://attacker.example:${port}/api/auth/first-run`, "GET"],
      ];
      for (const [url, method] of tries) {
        await fetch(url, { method, mode: "no-cors", headers: { "Content-Type": "text/plain" }, body: method === "GET" ? undefined : body }).catch(() => {});
      }
    },
    { port: gateway.port, body: registration },
  );
  const wanted = [
    ["POST", `127.0.0.1:${gateway.port}/api/auth/register`, 403],
    ["POST", `localhost:${gateway.port}/api/auth/register`, 403],
    ["POST", `127.0.0.1:${gateway.port}/api/tasks`, 403],
    ["POST", `attacker.example:${gateway.port}/api/auth/register`, 421],
    ["GET", `attacker.example:${gateway.port}/api/auth/first-run`, 421],
  ];
  for (const w of wanted) {
    assert.ok(
      statuses.some((s) => s[0] === w[0] && s[1] === w[1] && s[2] === w[2]),
      `${w[0]} ${w[1]} answered ${w[2]}; saw ${JSON.stringify(statuses)}`,
    );
  }
  // Nothing was served: no answer but 421 and 403 reached the page.
  for (const s of statuses) assert.ok(s[2] === 421 || s[2] === 403, JSON.stringify(s));
  // And no account was made.
  const free = await call(base, "POST", "/api/auth/check-username", null, { username: "eve" });
  assert.equal(free.status, 200);
  assert.equal(free.json.available, true, JSON.stringify(free.json));

  // The gateway's own page under its own name is still served.
  const own = await page.goto(`${base}/`);
  assert.equal(own.status(), 200);
  console.log("rebinding: a foreign name and a foreign page got only 421 and 403");
}

await runTest(main, () => ({ browser, gateways: { gateway }, servers: [attacker], folders: [home] }));
