// Browser tests of qxmon --web: Debian's Chromium, headless, driven over its
// DevTools protocol (puppeteer-core), against the simulated board.
//   QX_NATIVE=build/native node --test tests/web/
//   QX_NATIVE=build/native QX_WIN=build/win32 node --test tests/web/   (qxmon.exe under Wine)
// QX_CHROMIUM names the browser (default /usr/bin/chromium); QX_WEB_SHOTS a
// folder for the screenshots (default: QX_NATIVE/web-shots). Under Wine,
// WINEPREFIX names the prefix, whose dosdevices get a COM port per board.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const NATIVE = path.resolve(process.env.QX_NATIVE || "build/native");
const WIN = process.env.QX_WIN ? path.resolve(process.env.QX_WIN) : "";
const MONITOR = process.env.QX_WEB_MONITOR || (WIN ? path.join(WIN, "bin/qxmon.exe") : path.join(NATIVE, "bin/qxmon"));
const LIB = process.env.QX_WEB_LIB || (WIN ? path.join(WIN, "bin/QX5120.dll") : path.join(NATIVE, "lib/libqx5120.so"));
const DOSDEVICES = path.join(process.env.WINEPREFIX || path.join(os.homedir(), ".wine"), "dosdevices");
const SIM = path.join(NATIVE, "bin/qxsim");
const SHOTS = path.resolve(process.env.QX_WEB_SHOTS || path.join(NATIVE, "web-shots"));
const HERE = path.dirname(new URL(import.meta.url).pathname);
const CALIBRATION = path.join(HERE, "../../tools/demo/QX5120Prms.ini");
const WAIT = 5000; // a generous bound on every wait: it catches a hang, it times nothing

let browser;
const cleanups = [];
const sanitizerReports = [];
before(async () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  browser = await puppeteer.launch({
    executablePath: process.env.QX_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
});
after(async () => {
  for (const c of cleanups.reverse()) await c();
  if (browser) await browser.close();
  assert.deepEqual(sanitizerReports, [], "the monitor's sanitizer reported");
});

function until(what, fn, ms = WAIT) {
  return new Promise((resolve, reject) => {
    const end = Date.now() + ms;
    const tick = async () => {
      let v;
      try { v = await fn(); } catch (e) { v = undefined; }
      if (v) return resolve(v);
      if (Date.now() > end) return reject(new Error("gave up waiting " + ms + " ms for " + what));
      setTimeout(tick, 50);
    };
    tick();
  });
}

// The monitor's process: qxmon, or qxmon.exe under Wine with the
// modem-line preload that a pseudo-terminal needs there.
function spawnMonitor(args, options = {}) {
  if (!WIN) return spawn(MONITOR, args, options);
  const env = { ...(options.env || process.env), LD_PRELOAD: path.join(NATIVE, "lib/libfakemodem32.so"),
    WINEDEBUG: process.env.WINEDEBUG || "-all" };
  return spawn("wine", [MONITOR, ...args], { ...options, env });
}

// The simulated board on a pseudo-terminal, with its control port, as a COM
// port of its own: linked in a folder of its own (QX_COM_DIR), and under
// Wine in the prefix's dosdevices.
let nextCom = 20;
async function board(name, args = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "qxweb-" + name + "-"));
  fs.mkdirSync(path.join(dir, "dev"));
  const proc = spawn(SIM, ["--link", path.join(dir, "board"), "--control", "0", "--ready-file", path.join(dir, "ready"), ...args],
    { stdio: ["ignore", "ignore", "inherit"] });
  const com = "COM" + nextCom++;
  const dos = path.join(DOSDEVICES, com.toLowerCase());
  cleanups.push(async () => {
    proc.kill();
    fs.rmSync(dir, { recursive: true, force: true });
    if (WIN) fs.rmSync(dos, { force: true });
  });
  const port = Number(await until("the board's ready file", () => {
    try { return fs.readFileSync(path.join(dir, "ready"), "utf8").trim(); } catch { return ""; }
  }));
  fs.symlinkSync(path.join(dir, "board"), path.join(dir, "dev", com.toLowerCase()));
  if (WIN) { fs.rmSync(dos, { force: true }); fs.symlinkSync(path.join(dir, "board"), dos); }
  const ctl = (line) => new Promise((resolve, reject) => {
    const s = net.connect(port, "127.0.0.1");
    let got = "";
    s.setTimeout(WAIT, () => { s.destroy(); reject(new Error("no answer from the board to " + line)); });
    s.on("data", (d) => {
      got += d;
      if (got.includes("\n")) { s.end(); const a = got.split("\n")[0]; a.startsWith("ok") ? resolve(a) : reject(new Error(line + ": " + a)); }
    });
    s.on("error", reject);
    s.write(line + "\n");
  });
  // The commands the board received, as text ("02E0\r01E15A\r...").
  const rx = async () => Buffer.from((await ctl("rx")).slice(3), "hex").toString("latin1");
  return { dir, com, ctl, rx };
}

// The monitor with its live view on any free port; gives its URL.
async function monitor(b, args = []) {
  fs.copyFileSync(CALIBRATION, path.join(b.dir, "QX5120Prms.ini"));
  const proc = spawnMonitor(["--lib", LIB, "--port", b.com, "--web", "0", "--status", "0", ...args],
    { cwd: b.dir, env: { ...process.env, QX_COM_DIR: path.join(b.dir, "dev") }, stdio: ["ignore", "pipe", "pipe"] });
  let out = "", err = "";
  proc.stdout.on("data", (d) => { out += d; });
  proc.stderr.on("data", (d) => { err += d; });
  const exited = new Promise((resolve) => proc.on("exit", (code) => resolve(code)));
  cleanups.push(async () => {
    if (proc.exitCode === null) { proc.kill("SIGINT"); await exited; }
    // A monitor built with a sanitizer says here what it found.
    if (/Sanitizer|runtime error:/.test(err)) sanitizerReports.push(err);
  });
  const url = await until("the monitor's URL", () => (out.match(/^live view: (http:\S+?)\r?$/m) || [])[1]);
  return { url, base: url.split("?")[0], token: new URL(url).searchParams.get("token"), proc, exited,
    out: () => out, err: () => err };
}

async function open(url) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 900 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url);
  cleanups.push(() => page.close());
  return { page, errors };
}
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);

test("the traces grow and show the board's values, with the calibration in use", async () => {
  const b = await board("traces");
  await b.ctl("data 11223344");
  await b.ctl("accel 10 -20 64");
  const m = await monitor(b, ["--rate", "20", "--csv", "run.csv"]);
  const { page, errors } = await open(m.url);
  await until("ten samples on the page", () => page.evaluate(() => window.qxView.samples() >= 10));
  // 10 and -20 counts at 64 counts/g are 1.532 and -3.065 m/s^2; 64 is 9.807.
  await until("the board's values in the latest read-out", async () => {
    const t = await text(page, "#latest");
    return t.includes("1.532") && t.includes("-3.065") && t.includes("9.807") && t.includes("data 11 22 33 44");
  });
  const n1 = await page.evaluate(() => window.qxView.shown);
  await until("the trace to grow", () => page.evaluate((n) => window.qxView.shown > n, n1));
  // The page follows the board as it changes.
  await b.ctl("data A0B1C2D3");
  await until("the new data bytes", async () => (await text(page, "#latest")).includes("data A0 B1 C2 D3"));
  const cal = await text(page, "#calibration");
  assert.match(cal, /sensitivity \(counts\/g\)646464/);
  const counters = await text(page, "#counters");
  assert.match(counters, /lost0/);
  assert.match(await text(page, "#link"), /line: up/);
  // The marker reads out the sample under it.
  const box = await (await page.$("#plot-accel .u-over")).boundingBox();
  await page.mouse.click(box.x + box.width * 0.9, box.y + box.height / 2);
  await until("the marker read-out", async () => /marker: t \d.*accel +1\.532 +-3\.065 +9\.807/.test(await text(page, "#marker")));
  // Pause holds the plots while the data keeps coming; resume follows again.
  await page.click("#pause");
  const held = await page.evaluate(() => [window.qxView.shown, window.qxView.samples()]);
  await until("more samples while paused", () => page.evaluate((k) => window.qxView.samples() > k + 3, held[1]));
  assert.equal(await page.evaluate(() => window.qxView.shown), held[0], "the plots stood still");
  await page.click("#pause");
  await until("the plots to follow again", () => page.evaluate((k) => window.qxView.shown > k, held[0]));
  // Dragging zooms in on a span and stops following; a double-click follows again.
  await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await until("the zoom", async () => (await text(page, "#viewstate")) === "zoomed: not following");
  await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2, { clickCount: 2 });
  await until("following again", async () => (await text(page, "#viewstate")) === "following live");
  await page.screenshot({ path: path.join(SHOTS, "traces.png") });
  // The download is the recording on disk, up to its last whole row.
  const csv = await page.evaluate(async () => (await fetch(document.getElementById("csv").href)).text());
  const file = fs.readFileSync(path.join(b.dir, "run.csv"), "utf8");
  assert.ok(csv.startsWith("t,time,status,d1,d2,d3,d4,ax,ay,az,ax_ms2,ay_ms2,az_ms2,kind,reply_ms\n"));
  assert.ok(file.startsWith(csv), "the download is the start of the file");
  assert.ok(csv.split("\n").length > 10);
  assert.deepEqual(errors, []);
});

test("registers: a write from the page reaches the board, reads show values, failures show as failures", async () => {
  const b = await board("registers");
  // Frames come 40 ms after each start, so a measurement is under way most
  // of the time: the page's transfers must wait for the chip's mode 3.
  await b.ctl("measure_delay 40");
  const m = await monitor(b, ["--rate", "50"]);
  const { page } = await open(m.url);
  await until("the stream", () => page.evaluate(() => window.qxView.samples() > 0));
  await page.type('input[data-write="E1"]', "5A");
  await page.click('button[data-write-go="E1"]');
  await until("the write's outcome", async () => (await text(page, "#xfer-log")).includes("write E1 = 5A: done"));
  assert.ok((await b.rx()).includes("01E15A\r"), "the board got the register-write command");
  assert.equal((await b.ctl("getreg E1")), "ok 5A");
  await page.click('button[data-read="E1"]');
  await until("the read's value", async () => (await page.$eval("#registers tbody tr:nth-child(10) td.v", (e) => e.textContent)) === "5A");
  // A reply the board drops: the read fails with the library's report.
  await b.ctl("drop 1");
  await page.click('button[data-read="E2"]');
  await until("the failed read", async () => (await text(page, "#xfer-log")).includes("read E2: failed: QXDB::Send : Can't get ack."));
  const cell = await page.$eval("#registers tbody tr:nth-child(11) td.v", (e) => [e.textContent, e.className]);
  assert.deepEqual(cell, ["failed", "v fail"]);
  // The data registers are the monitor's: refused, and nothing goes to the board.
  await b.ctl("rxclear");
  const refused = await page.evaluate(() => window.qxView.transfer("read", "C1", "1"));
  assert.equal(refused.ok, false);
  assert.match(refused.error, /C1-C4 are read by the monitor with each frame/);
  const ok = await page.evaluate(() => window.qxView.transfer("read", "E0", "1"));
  assert.equal(ok.ok, true);
  assert.ok(!(await b.rx()).includes("02C1"), "no read of C1 reached the board");
  await page.screenshot({ path: path.join(SHOTS, "registers.png") });
});

test("a report appears when the board stops answering, and the counters count the lost measurements", async () => {
  const b = await board("silent");
  const m = await monitor(b, ["--rate", "100"]);
  const { page } = await open(m.url);
  await until("the stream", () => page.evaluate(() => window.qxView.samples() > 0));
  await b.ctl("silent 1");
  await until("the report", async () => (await text(page, "#reports")).includes("QXDB::Send : Can't get ack."));
  await until("the lost count", async () => /lost[1-9]/.test(await text(page, "#counters")));
  assert.equal(await page.$eval("#counters", (t) => [...t.rows].find((r) => r.cells[0].textContent === "lost").cells[1].className), "fail");
  await page.screenshot({ path: path.join(SHOTS, "silent.png") });
});

test("every request without the run's token is refused with 403 and no data", async () => {
  const b = await board("token");
  const m = await monitor(b, ["--rate", "100"]);
  assert.equal(m.token.length, 32);
  const wrong = m.token.replace(/./, (c) => (c === "0" ? "1" : "0"));
  const cases = [
    ["GET", ""], ["GET", "?token="], ["GET", "?token=" + wrong], ["GET", "app.js"], ["GET", "uPlot.js"],
    ["GET", "events"], ["GET", "recording.csv?token=" + wrong], ["GET", "nothing-here"],
    ["POST", "register?op=write&addr=E1&bytes=77"], ["POST", "register?op=write&addr=E1&bytes=77&token=" + m.token.slice(0, 31)],
  ];
  for (const [method, p] of cases) {
    const r = await fetch(m.base + p, { method });
    const body = await r.text();
    assert.equal(r.status, 403, method + " " + p);
    assert.ok(!body.includes("html") && !body.includes("t,time") && !body.includes("event:"), "no data for " + p);
  }
  // A page from elsewhere that drives the browser to the monitor gets
  // nothing either: it cannot know the token.
  const { page } = await open("data:text/html,<p>elsewhere</p>");
  const status = await page.evaluate(async (u) => {
    try { return (await fetch(u + "register?op=write&addr=E1&bytes=77", { method: "POST", mode: "no-cors" })).type; }
    catch (e) { return "refused: " + e.message; }
  }, m.base);
  assert.ok(status === "opaque" || status.startsWith("refused"), status);
  // Proven on the line: a transfer with the token after them reaches the
  // board, and none of the refused writes did.
  const r = await fetch(m.base + "register?op=read&addr=E0&token=" + m.token, { method: "POST" });
  assert.equal((await r.json()).ok, true);
  const rx = await b.rx();
  assert.ok(rx.includes("02E0\r"));
  assert.ok(!rx.includes("01E177"), "a refused write reached the board");
});

test("the page survives the monitor reconnecting to the board", async () => {
  const b = await board("reconnect");
  const m = await monitor(b, ["--rate", "50"]);
  const { page, errors } = await open(m.url);
  await until("the stream", () => page.evaluate(() => window.qxView.samples() > 0));
  await b.ctl("hangup");
  await until("the line shown lost", async () => (await text(page, "#link")).includes("line lost"));
  // A register transfer while the device is down fails at once, as such.
  const down = await page.evaluate(() => window.qxView.transfer("read", "E0", "1"));
  assert.equal(down.ok, false);
  assert.match(down.error, /the device is down/);
  await b.ctl("restore");
  await until("the reconnect", async () => (await text(page, "#link")).includes("up: reconnected"), 15000);
  assert.match(await text(page, "#counters"), /reconnects1/);
  assert.equal(await page.evaluate(() => window.qxView.gaps), 1, "the traces break where the line was lost");
  const n = await page.evaluate(() => window.qxView.samples());
  await until("samples after the reconnect", () => page.evaluate((k) => window.qxView.samples() > k + 5, n));
  assert.match(await text(page, "#conn"), /connected to the monitor/);
  await page.screenshot({ path: path.join(SHOTS, "reconnect.png") });
  // The monitor stops: the page says so and keeps what it had.
  m.proc.kill("SIGINT");
  assert.equal(await m.exited, 0);
  await until("the goodbye", async () => (await text(page, "#conn")).includes("the monitor stopped"));
  assert.ok(await page.evaluate(() => window.qxView.samples() > 0));
  assert.deepEqual(errors, []);
});

test("a bad --web is refused before anything is opened, and a non-loopback address is warned about", async () => {
  const run = (args) => new Promise((resolve) => {
    const p = spawnMonitor(["--lib", LIB, "--port", "COM5", ...args], { stdio: ["ignore", "pipe", "pipe"] });
    let err = "";
    p.stderr.on("data", (d) => { err += d; });
    p.on("exit", (code) => resolve({ code, err }));
  });
  for (const [spec, msg] of [["70000", /PORT from 0/], ["host:", /PORT from 0/], [":8080", /address before the colon is empty/],
    ["::1:80", /IPv6 address goes in brackets/]]) {
    const r = await run(["--web", spec]);
    assert.equal(r.code, 2, spec);
    assert.match(r.err, msg, spec);
  }
  const b = await board("any");
  const m = await monitor(b, ["--rate", "100", "--web", "0.0.0.0:0"]);
  await until("the warning", () => m.err().includes("warning: --web 0.0.0.0:0 listens beyond this machine"));
  // A second monitor on the same port is refused, before it opens anything.
  const taken = "127.0.0.1:" + new URL(m.url).port;
  const r = await run(["--web", taken]);
  assert.equal(r.code, 1);
  // Windows refuses a bind to a port that a wildcard socket holds exclusively as a denial.
  assert.match(r.err, new RegExp("--web: cannot listen on " + taken + " \\(Address already in use" + (WIN ? "( or reserved)?" : "") + "\\)"));
});
