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

async function open(url, width = 1400) {
  const page = await browser.newPage();
  await page.setViewport({ width, height: 900 });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(url);
  cleanups.push(() => page.close());
  return { page, errors };
}
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
// The value cell of a counters row, with its class.
const counter = (page, name) => page.$eval("#counters", (t, n) => {
  const r = [...t.rows].find((x) => x.cells[0].textContent === n);
  return r ? [r.cells[1].textContent, r.cells[1].className] : null;
}, name);
const regCell = (page, r) => page.evaluate((a) => {
  const tr = [...document.querySelectorAll("#registers tbody tr")].find((x) => x.cells[0].textContent === a);
  return tr ? [tr.cells[1].textContent, tr.cells[1].className] : null;
}, r);
const HHMMSS = /\d\d:\d\d:\d\d\.\d\d\d/;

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
  assert.ok(csv.startsWith("t,time,status,d1,d2,d3,d4,ax,ay,az,ax_ms2,ay_ms2,az_ms2,kind,reply_ms,event\n"));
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
  await until("the read's value", async () => (await text(page, "#xfer-log")).includes("read E1: 5A"));
  assert.equal(await page.$eval("#registers tbody tr:nth-child(10) td.v", (e) => e.textContent), "5A");
  // A reply the board drops: the read fails with the library's report.
  await b.ctl("drop 1");
  await page.click('button[data-read="E2"]');
  await until("the failed read", async () => (await text(page, "#xfer-log")).includes("read E2: failed: QXDB::Send : Can't get ack."));
  const cell = await page.$eval("#registers tbody tr:nth-child(11) td.v", (e) => [e.textContent, e.className]);
  assert.deepEqual(cell, ["failed", "v fail"]);
  // A later read that works shows the value again, no longer as failed.
  await b.ctl("reg E2 3C");
  await page.click('button[data-read="E2"]');
  await until("E2's value after the failure", async () => (await regCell(page, "E2"))[0] === "3C");
  assert.deepEqual(await regCell(page, "E2"), ["3C", "v"]);
  // A read of several bytes fills the cell of each register it went through,
  // also one that failed before.
  await b.ctl("drop 1");
  await page.click('button[data-read="E5"]');
  await until("E5 failed", async () => (await regCell(page, "E5"))[0] === "failed");
  await b.ctl("reg E4 11");
  await b.ctl("reg E5 22");
  const range = await page.evaluate(() => window.qxView.transfer("read", "E4", "3"));
  await until("the range's cells", async () => (await regCell(page, "E6"))[0] === "00");
  assert.deepEqual([await regCell(page, "E4"), await regCell(page, "E5"), await regCell(page, "E6")],
    [["11", "v"], ["22", "v"], ["00", "v"]]);
  assert.deepEqual([range.ok, range.addrs, range.data], [true, ["E4", "E5", "E6"], ["11", "22", "00"]]);
  // A write shows the value written in its cell, with no read.
  await page.type('input[data-write="E3"]', "7F");
  await page.click('button[data-write-go="E3"]');
  await until("E3's cell after the write", async () => (await regCell(page, "E3"))[0] === "7F");
  // The table is the monitor's list of registers: one row each, writable ones with a write field.
  const rows = await page.$$eval("#registers tbody tr", (trs) => trs.map((tr) => tr.cells[0].textContent + (tr.querySelector("input") ? "w" : "")));
  assert.deepEqual(rows, ["62", "63", "64", "65", "66", "67", "68", "C0", "E0w", "E1w", "E2w", "E3w", "E4w", "E5w", "E6w"]);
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
  // What a browser asks for by itself, without the token, gets nothing and
  // no error.
  const icon = await fetch(m.base + "favicon.ico");
  assert.equal(icon.status, 204);
  assert.equal(await icon.text(), "");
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
  assert.equal(await page.$eval("#link", (e) => e.className), "state bad", "a lost line is never green");
  // A register transfer while the device is down fails at once, as such.
  const down = await page.evaluate(() => window.qxView.transfer("read", "E0", "1"));
  assert.equal(down.ok, false);
  assert.match(down.error, /the device is down/);
  await b.ctl("restore");
  await until("the reconnect", async () => (await text(page, "#link")).includes("up: reconnected"), 15000);
  assert.match(await text(page, "#counters"), /reconnects1/);
  // The news of the reconnect ages out of the header.
  await until("the banner ageing out", async () => (await text(page, "#link")) === "line: up", 15000);
  assert.equal(await page.evaluate(() => window.qxView.gaps), 1, "the traces break where the line was lost");
  const n = await page.evaluate(() => window.qxView.samples());
  await until("samples after the reconnect", () => page.evaluate((k) => window.qxView.samples() > k + 5, n));
  assert.match(await text(page, "#conn"), /connected to the monitor/);
  await page.screenshot({ path: path.join(SHOTS, "reconnect.png") });
  // The monitor stops: the page says so and keeps what it had.
  m.proc.kill("SIGINT");
  assert.equal(await m.exited, 0);
  await until("the goodbye", async () => (await text(page, "#conn")).includes("the monitor stopped"));
  assert.deepEqual(await page.$eval("#link", (e) => [e.textContent, e.className]), ["line: stopped: the monitor has ended", "state off"]);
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
  // The URL printed names the loopback, which a browser can open (0.0.0.0 is no address to connect to).
  assert.equal(new URL(m.url).hostname, "127.0.0.1", m.url);
  const { page } = await open(m.url);
  await until("the page from the printed URL", async () => (await text(page, "#conn")) === "connected to the monitor");
  // A second monitor on the same port is refused, before it opens anything.
  const taken = "127.0.0.1:" + new URL(m.url).port;
  const r = await run(["--web", taken]);
  assert.equal(r.code, 1);
  // Windows refuses a bind to a port that a wildcard socket holds exclusively as a denial.
  assert.match(r.err, new RegExp("--web: cannot listen on " + taken + " \\(Address already in use" + (WIN ? "( or reserved)?" : "") + "\\)"));
});

test("a silent board shows at once: no data for N s, the rate falls, and a stopped line is not green", async () => {
  const b = await board("quiet");
  const m = await monitor(b, ["--rate", "100"]);
  const { page, errors } = await open(m.url);
  await until("the stream", () => page.evaluate(() => window.qxView.samples() > 0));
  await until("the line shown up, in green", async () =>
    (await page.$eval("#link", (e) => [e.textContent, e.className])).join("|") === "line: up|state ok");
  await until("a rate near the one asked", async () => /^(9|10|11)\.\d \/s/.test((await counter(page, "measurement rate"))[0]));
  await b.ctl("silent 1");
  // A measurement is due every 100 ms: well within 2 s the header says so.
  await until("no data for N s, in red", async () => {
    const [t, c] = await page.$eval("#link", (e) => [e.textContent, e.className]);
    return /^line: up · no data for \d+\.\d s$/.test(t) && c === "state bad";
  }, 2000);
  // The count goes on as the silence does.
  const q1 = Number((await text(page, "#link")).match(/no data for ([\d.]+) s/)[1]);
  await until("the seconds without data to grow", async () =>
    Number(((await text(page, "#link")).match(/no data for ([\d.]+) s/) || [])[1]) >= q1 + 1);
  // The rate is what the last 5 s delivered: it falls to nothing.
  await until("the rate to fall to 0", async () => /^0\.0 \/s/.test((await counter(page, "measurement rate"))[0]), 8000);
  assert.equal((await counter(page, "measurement rate"))[1], "fail");
  // The line panel shows the commands going out and nothing coming back.
  const last = await page.$$eval("#lines li", (lis) => lis.slice(-6).map((li) => li.className));
  assert.ok(last.includes("tx") && !last.includes("frame"), last.join(" "));
  await page.screenshot({ path: path.join(SHOTS, "silent-board.png"), fullPage: true });
  m.proc.kill("SIGINT");
  await m.exited;
  await until("the stop", async () => (await text(page, "#conn")).includes("the monitor stopped"));
  const [lt, lc] = await page.$eval("#link", (e) => [e.textContent, e.className]);
  assert.equal(lc, "state off", "a stopped line is not shown in green (nor as lost)");
  assert.equal(lt, "line: stopped: the monitor has ended");
  assert.match((await counter(page, "measurement rate"))[0], /^- \(the monitor has stopped\)/);
  await page.screenshot({ path: path.join(SHOTS, "silent-board-stopped.png") });
  assert.deepEqual(errors, []);
});

test("the line panel shows the library's lines with what it made of them, bounded", async () => {
  const b = await board("lines");
  const m = await monitor(b, ["--rate", "100", "--trace", "asked.trace"]);
  const { page, errors } = await open(m.url);
  // The reset's command and its reply, then measurements and their frames.
  const lines = () => page.$$eval("#lines li", (lis) => lis.map((li) => [li.className, ...[...li.children].map((s) => s.textContent)]));
  await until("the reset and a frame", async () => {
    const l = await lines();
    return l.some((x) => x[0] === "reply" && x[3] === "RX" && x[4] === "24 30 33" && x[5] === '"$03"' && x[6] === "reply to 03") &&
      l.some((x) => x[0] === "tx" && x[4] === "31 31 30 30 0D" && x[5] === '"1100\\r"') &&
      l.some((x) => x[0] === "frame" && x[6] === "frame");
  });
  const first = (await lines())[0];
  assert.match(first[1], /^\d+\.\d{3}$/);
  assert.match(first[2], HHMMSS);
  // A board that ends its lines with CR LF: the library ignores what it cannot use, and says so.
  await b.ctl("crlf 1");
  await until("an ignored line", async () => (await lines()).some((x) => x[0] === "ignored" && x[4].startsWith("0A 24") && x[6] === "ignored"));
  await b.ctl("crlf 0");
  // A board that answers twice: the library says the copies are replies no command waits for.
  await b.ctl("double 20");
  await page.evaluate(() => window.qxView.transfer("read", "E1", "1"));
  await page.evaluate(() => window.qxView.transfer("read", "E2", "1"));
  await until("a copy no command waits for", async () =>
    (await lines()).some((x) => x[0] === "stray" && x[3] === "RX" && x[6] === "reply (02) that no command waits for"));
  await b.ctl("double -1");
  // A reply that comes after the library gave up on it, then passed over as late.
  await b.ctl("delay_once 1500");
  const failed = await page.evaluate(() => window.qxView.transfer("read", "E3", "1"));
  assert.equal(failed.ok, false);
  await page.evaluate(() => window.qxView.transfer("read", "E4", "1"));
  await until("a late reply", async () => (await lines()).some((x) => x[0] === "late" && /^late reply or copy \([0-9A-F]{2}\), passed over$/.test(x[6])));
  await page.screenshot({ path: path.join(SHOTS, "lines.png") });
  // The trace file asked for gets every line as well.
  await until("the trace file", () => /RX 0A24[0-9A-F]*  "\\n\$/.test(fs.readFileSync(path.join(b.dir, "asked.trace"), "utf8")));
  assert.deepEqual(errors, []);
});

// The sentences the terminal has on what the line shows, in the same words,
// each kind once.
test("the page says what the line shows, in the terminal's words, each kind once", async () => {
  const cases = [
    ["crlf 1", "line: the board ends its lines with CR LF: "],
    ["double 0", "the board answers twice: 1 reply came a second time"],
    ["noise 6", "line: bytes came that are not the protocol's: "],
    ["silent 1", "did not answer the reset (QXDB::Send : Can't get ack.): nothing came back from the board: "],
    ["reply_delay 1500", "did not answer the reset (QXDB::Send : Can't get ack.): the board is slow, not silent: it answered the reset after about 1.5"],
    ["reply_delay 500", "line: the board answers slowly: "],
  ];
  for (const [knob, want] of cases) {
    const b = await board("said-" + knob.split(" ")[0]);
    await b.ctl(knob);
    const m = await monitor(b, ["--rate", "100"]);
    const { page, errors } = await open(m.url);
    const said = () => page.$$eval("#diagnoses li", (lis) => lis.map((li) => li.lastChild.textContent));
    const mine = await until(knob + ": the sentence on the page", async () => (await said()).find((x) => x.includes(want)));
    assert.ok(await page.$eval("#diagnosis", (e) => !e.hidden), knob);
    // The same words in the terminal.
    await until(knob + ": the sentence in the terminal", () => (m.out() + m.err()).replace(/\r/g, "").includes(mine));
    if (knob === "silent 1") assert.match(mine, /powered and wired/);
    else assert.doesNotMatch((await said()).join("\n"), /powered and wired/, knob);
    // Each kind once, also after the measurements that followed.
    await new Promise((r) => setTimeout(r, 1000));
    const kinds = (await said()).map((x) => x.split(":").slice(0, 2).join(":"));
    assert.equal(new Set(kinds).size, kinds.length, knob + ": " + kinds.join(" | "));
    if (knob === "noise 6") await page.screenshot({ path: path.join(SHOTS, "diagnosis.png") });
    assert.deepEqual(errors, []);
    m.proc.kill("SIGINT");
    await m.exited;
  }
});

test("a read the library serves without the board says so in the register panel", async () => {
  const b = await board("served");
  const m = await monitor(b, ["--rate", "0"]);
  const { page } = await open(m.url);
  await until("the registers", () => page.$('button[data-read="62"]'));
  const caveat = "nothing was sent to the board: 62-68 are read from the board in mode 2 only (write E0=02 first); " +
    "in mode 3 the library gives 00 without asking it";
  const r = await page.evaluate(() => window.qxView.transfer("read", "62", "1"));
  assert.deepEqual([r.ok, r.data, r.note], [true, ["00"], caveat]);
  assert.ok((await text(page, "#xfer-log")).includes("read 62: 00  (" + caveat + ")"));
  assert.deepEqual(await regCell(page, "62"), ["00 (not from the board)", "v caveat"]);
  assert.equal(await page.$eval("#registers tbody tr:nth-child(1) td.v", (e) => e.title), caveat);
  // A read from the board has no caveat.
  const e0 = await page.evaluate(() => window.qxView.transfer("read", "E0", "1"));
  assert.deepEqual([e0.ok, e0.data, e0.note], [true, ["03"], undefined]);
});

test("the line panel and the monitor keep only the last lines", async () => {
  const b = await board("bound");
  const m = await monitor(b, ["--rate", "2"]);
  const { page } = await open(m.url);
  const cap = await page.evaluate(() => window.qxView.lineCap);
  await until("more lines than the panel keeps", async () => {
    const t = await text(page, "#line-count");
    return Number((t.match(/of (\d+)/) || [])[1]) > cap + 200;
  });
  assert.equal(await page.$$eval("#lines li", (l) => l.length), cap);
  // A page opened now gets the monitor's kept lines only.
  const late = await open(m.url);
  await until("the kept lines", async () => (await late.page.$$eval("#lines li", (l) => l.length)) > 0);
  assert.ok((await late.page.$$eval("#lines li", (l) => l.length)) <= cap);
});

test("data bytes in hex everywhere", async () => {
  const b = await board("hex");
  await b.ctl("data A0B1C2D3");
  const m = await monitor(b, ["--rate", "50"]);
  const { page } = await open(m.url);
  await until("the data bytes", async () => (await text(page, "#latest")).includes("data A0 B1 C2 D3"));
  // The legend of the data-byte plot under the cursor.
  const box = await (await page.$("#plot-bytes .u-over")).boundingBox();
  await page.mouse.move(box.x + box.width * 0.95, box.y + box.height / 2);
  const legend = await until("the legend's values", async () => {
    const v = await page.$$eval("#plot-bytes .u-legend .u-series .u-value", (e) => e.map((x) => x.textContent));
    return v.length === 5 && v[1] !== "-" ? v : null;
  });
  assert.deepEqual(legend.slice(1), ["A0", "B1", "C2", "D3"]);
  // A register read shows hex.
  await b.ctl("reg E1 AB");
  await page.click('button[data-read="E1"]');
  await until("the read", async () => (await regCell(page, "E1"))[0] === "AB");
  assert.match(await text(page, "#xfer-log"), /read E1: AB/);
});


test("the time of day beside the monitor's time: header, latest, marker, transfers", async () => {
  const b = await board("clock");
  const m = await monitor(b, ["--rate", "50"]);
  const { page } = await open(m.url);
  await until("a frame", async () => (await text(page, "#latest")).includes("data 1A 2B 3C 4D"));
  await until("some samples", () => page.evaluate(() => window.qxView.samples() >= 5));
  const box = await (await page.$("#plot-bytes .u-over")).boundingBox();
  // Clock: the monitor's time with the time of day, in the header, the latest read-out and the marker.
  const near = (s) => {
    const [h, mi, se] = s.match(/(\d\d):(\d\d):(\d\d)/).slice(1).map(Number);
    const d = new Date();
    const diff = Math.abs(h * 3600 + mi * 60 + se - (d.getHours() * 3600 + d.getMinutes() * 60 + d.getSeconds()));
    return Math.min(diff, 86400 - diff) <= 3;
  };
  const latest = await text(page, "#latest");
  assert.match(latest, /^latest: t \d+\.\d{3} s \(\d\d:\d\d:\d\d\.\d{3}\)/);
  assert.ok(near(latest), latest);
  const clock = await text(page, "#clock");
  assert.match(clock, /^run \d+\.\d s · \d\d:\d\d:\d\d$/);
  assert.ok(near(clock), clock);
  // A click while the plot takes new data can miss its point: clicked again until the marker is set.
  await until("the marker", async () => {
    await page.mouse.click(box.x + box.width * 0.9, box.y + box.height / 2);
    return /^marker: t \d+\.\d{3} s \(\d\d:\d\d:\d\d\.\d{3}\) .*data 1A 2B 3C 4D$/.test(await text(page, "#marker"));
  });
  await page.click('button[data-read="E1"]');
  await until("the read", async () => (await regCell(page, "E1"))[0] === "00");
  assert.match(await text(page, "#xfer-log"), /^\d\d:\d\d:\d\d\.\d{3} read E1: 00/);
});

test("the layout holds in a window 800 px wide", async () => {
  const b = await board("narrow");
  const m = await monitor(b, ["--rate", "100"]);
  const { page, errors } = await open(m.url, 800);
  await until("the stream", () => page.evaluate(() => window.qxView.samples() > 3));
  await new Promise((r) => setTimeout(r, 300));
  const geo = await page.evaluate(() => {
    const box = (s) => { const r = document.querySelector(s).getBoundingClientRect(); return { l: r.left, r: r.right, t: r.top, b: r.bottom, w: r.width }; };
    const over = [...document.querySelectorAll("header > *, main *")]
      .filter((e) => e.getBoundingClientRect().right > document.documentElement.clientWidth + 1).map((e) => e.id || e.className || e.tagName);
    return { scroll: document.documentElement.scrollWidth, width: document.documentElement.clientWidth, over,
      traces: box("#traces"), aside: box("aside"), plot: box("#plot-accel"), header: box("header") };
  });
  assert.ok(geo.scroll <= geo.width, "no sideways scrolling: " + geo.scroll + " > " + geo.width);
  assert.deepEqual(geo.over, [], "nothing sticks out of the window");
  assert.ok(geo.plot.w >= 600, "the plots keep the window's width: " + geo.plot.w);
  assert.ok(geo.aside.t >= geo.traces.b, "the panels go under the traces");
  await page.screenshot({ path: path.join(SHOTS, "narrow.png"), fullPage: true });
  assert.deepEqual(errors, []);
});
