// The words a check-in's schedule is shown in, read from the table the gateway's own cron test reads
// (gateway/tests/fixtures/cron_weekdays.json): the words name the days the gateway fires on, and the
// zone it reckons in. cron_words.ts is compiled with the dashboard's own TypeScript; no browser.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import assert from "node:assert/strict";

const here = dirname(fileURLToPath(import.meta.url));
const dashboard = resolve(here, "..");
const require = createRequire(join(dashboard, "package.json"));
let ts;
try {
  ts = require("typescript");
} catch {
  console.log("SKIPPED: the dashboard's npm packages are not installed");
  process.exit(77);
}

const source = readFileSync(join(dashboard, "src", "cron_words.ts"), "utf8");
const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2020 } });
const { cronWords } = await import("data:text/javascript;base64," + Buffer.from(js.outputText).toString("base64"));

const table = JSON.parse(readFileSync(join(dashboard, "..", "gateway", "tests", "fixtures", "cron_weekdays.json"), "utf8"));
assert.ok(table.length > 0);
const failures = [];
for (const row of table) {
  const words = cronWords(row.cron);
  if (words !== row.words) failures.push(`${row.cron}: "${words}", wanted "${row.words}"`);
  // Words for a schedule the gateway refuses would promise runs that never come.
  if (row.fires === null && !words.startsWith("on the schedule")) failures.push(`${row.cron}: refused, but read as "${words}"`);
}
assert.deepEqual(failures, []);
console.log(`cron words: ${table.length} expressions read as the gateway fires them`);
