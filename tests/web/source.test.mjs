// Checks on the live view's sources: what the page must take from the
// monitor, and how the monitor's files depend on each other.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

const ROOT = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const MONITOR = path.join(ROOT, "tools/monitor");

test("the monitor's modules include each other without a loop", () => {
  // A module is a .h with its .cpp (and its _posix/_win32 parts).
  const mod = (f) => f.replace(/\.(h|cpp)$/, "").replace(/_(posix|win32)$/, "");
  const deps = {};
  for (const f of fs.readdirSync(MONITOR).filter((x) => /\.(h|cpp)$/.test(x))) {
    const from = mod(f);
    deps[from] ??= new Set();
    for (const [, inc] of fs.readFileSync(path.join(MONITOR, f), "utf8").matchAll(/#include "tools\/monitor\/([^"]+)"/g))
      if (mod(inc) !== from && fs.existsSync(path.join(MONITOR, inc))) deps[from].add(mod(inc));
  }
  const loops = [];
  const walk = (m, trail) => {
    if (trail.includes(m)) { loops.push([...trail.slice(trail.indexOf(m)), m].join(" -> ")); return; }
    for (const d of deps[m] || []) walk(d, [...trail, m]);
  };
  for (const m of Object.keys(deps)) walk(m, []);
  assert.deepEqual([...new Set(loops)], []);
});

test("the page's register list comes from the monitor, not from the page", () => {
  const js = fs.readFileSync(path.join(MONITOR, "web/app.js"), "utf8");
  const html = fs.readFileSync(path.join(MONITOR, "web/index.html"), "utf8");
  // No register address of the map written out in the page's sources.
  for (const a of ["62", "68", "C0", "C1", "E0", "E6"])
    assert.doesNotMatch(js + html, new RegExp("[\"'>]" + a + "[\"'<]"), a);
});

test("the page colours a line by the kind the monitor sends, not by the library's words", () => {
  const js = fs.readFileSync(path.join(MONITOR, "web/app.js"), "utf8");
  for (const words of ["reply to", "late reply", "passed over", "no command waits for"])
    assert.ok(!js.includes(words), words);
});
