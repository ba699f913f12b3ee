// Makes docs/live-view.png: the live view against the simulated board, as a
// user would run it from the board's folder (the library and the parameter
// file beside the monitor's working folder, the board's serial device given
// by its path), so that the picture names no build folder.
//   QX_NATIVE=build/native node tests/web/docshot.mjs docs/live-view.png
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import puppeteer from "puppeteer-core";

const NATIVE = path.resolve(process.env.QX_NATIVE || "build/native");
const HERE = path.dirname(new URL(import.meta.url).pathname);
const out = path.resolve(process.argv[2] || "live-view.png");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms = 5000) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(50)) { const v = await fn(); if (v) return v; }
  throw new Error("gave up waiting");
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "board-"));
fs.copyFileSync(path.join(NATIVE, "lib/libqx5120.so"), path.join(dir, "libqx5120.so"));
fs.copyFileSync(path.join(HERE, "../../tools/demo/QX5120Prms.ini"), path.join(dir, "QX5120Prms.ini"));
const sim = spawn(path.join(NATIVE, "bin/qxsim"), ["--link", path.join(dir, "board"), "--control", "0",
  "--ready-file", path.join(dir, "ready"), "--model"], { stdio: "ignore" });
const ctlPort = Number(await until(() => { try { return fs.readFileSync(path.join(dir, "ready"), "utf8").trim(); } catch { return ""; } }));
const ctl = (line) => new Promise((resolve) => {
  const s = net.connect(ctlPort, "127.0.0.1", () => s.write(line + "\n"));
  s.on("data", () => { s.end(); resolve(); });
});
const device = fs.readlinkSync(path.join(dir, "board"));
const mon = spawn(path.join(NATIVE, "bin/qxmon"), ["--lib", "./libqx5120.so", "--port", device, "--rate", "20",
  "--csv", "run.csv", "--web", "0", "--status", "0"], { cwd: dir, stdio: ["ignore", "pipe", "ignore"] });
let text = "";
mon.stdout.on("data", (d) => { text += d; });
const url = await until(() => (text.match(/^live view: (http:\S+)$/m) || [])[1]);
const browser = await puppeteer.launch({ executablePath: process.env.QX_CHROMIUM || "/usr/bin/chromium", headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"] });
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1000 });
  await page.goto(url);
  await sleep(8000);
  await page.evaluate(() => window.qxView.transfer("write", "E1", "5A"));
  await page.evaluate(() => window.qxView.transfer("read", "E0", "2"));
  // A few seconds of a board gone quiet, as the header and the plots show it.
  await ctl("silent 1");
  await sleep(3000);
  const box = await (await page.$("#plot-accel .u-over")).boundingBox();
  await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2);
  await page.mouse.move(0, 0);
  await sleep(300);
  await page.screenshot({ path: out, fullPage: true });
} finally {
  await browser.close();
  mon.kill("SIGINT");
  sim.kill();
  await sleep(500);
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log("wrote " + out);
