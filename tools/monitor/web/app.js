// The live view of qxmon: the monitor streams its rows, counters and the
// library's reports as Server-Sent Events; this page keeps the latest of
// them in fixed rings and draws them with uPlot.
"use strict";
(function () {
  const token = document.body.dataset.token;
  const q = (path) => path + (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token);
  const $ = (id) => document.getElementById(id);

  // ---- the traces: a ring of CAP samples. Each sample is stored twice, at
  // slot s and s + CAP, so the latest n are always one contiguous view.
  const CAP = 200000;
  const REPORT_CAP = 500;
  const XFER_LOG_CAP = 200;
  const LINE_CAP = 500;
  // Bytes are shown in hex everywhere on the page.
  const hex2 = (x) => Math.round(x).toString(16).toUpperCase().padStart(2, "0");
  const T = new Float64Array(2 * CAP);
  const V = []; // ax, ay, az (m/s^2), d1..d4
  for (let i = 0; i < 7; i++) V.push(new Float32Array(2 * CAP));
  let count = 0; // samples ever added
  let dropped = 0; // rows the page missed because it fell behind the monitor
  let latest = null;

  function addSample(t, vals) {
    const s = count % CAP;
    T[s] = t; T[s + CAP] = t;
    for (let i = 0; i < 7; i++) { V[i][s] = vals[i]; V[i][s + CAP] = vals[i]; }
    count++;
  }
  function held() { return Math.min(count, CAP); }
  // A break in the traces: no line is drawn across it.
  function gap(t) {
    if (count === 0) return;
    const last = T[((count - 1) % CAP) + CAP];
    if (Number.isNaN(V[0][((count - 1) % CAP) + CAP])) return;
    addSample(Math.max(t, last), [NaN, NaN, NaN, NaN, NaN, NaN, NaN]);
    window.qxView.gaps++;
  }
  // The view of the latest n samples: [start, end) into the arrays.
  function span(n) {
    const end = ((count - 1) % CAP) + CAP + 1;
    return [end - n, end];
  }
  function lowerBound(arr, lo, hi, v) {
    while (lo < hi) { const m = (lo + hi) >> 1; if (arr[m] < v) lo = m + 1; else hi = m; }
    return lo;
  }

  // ---- the plots
  let windowS = Number($("window").value);
  let paused = false, zoomed = false, dirty = true;
  let marker = null; // t of the marker
  const plots = [];
  const colors = ["#d62728", "#2ca02c", "#1f77b4", "#9467bd", "#ff7f0e", "#17becf", "#8c564b"];

  function markerHook(u) {
    if (marker === null) return;
    const x = u.valToPos(marker, "x", true);
    if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) return;
    const c = u.ctx;
    c.save(); c.strokeStyle = "#000"; c.setLineDash([4, 3]); c.lineWidth = 1;
    c.beginPath(); c.moveTo(x, u.bbox.top); c.lineTo(x, u.bbox.top + u.bbox.height); c.stroke(); c.restore();
  }

  function makePlot(el, title, labels, offset, unit) {
    const bytes = unit !== "m/s²";
    const series = [{ label: "t (s)", value: (u, v) => v == null ? "-" : v.toFixed(3) }];
    labels.forEach((l, i) => series.push({ label: l, stroke: colors[offset + i], width: 1,
      value: (u, v) => v == null ? "-" : bytes ? hex2(v) : v.toFixed(3) }));
    const yAxis = bytes ? { label: unit, incrs: [1, 2, 4, 8, 16, 32, 64], values: (u, splits) => splits.map(hex2) }
      : { label: unit };
    const opts = {
      title, width: el.clientWidth || 800, height: 260,
      scales: bytes ? { x: { time: false }, y: { range: [0, 255] } } : { x: { time: false } },
      axes: [{ label: "seconds since the monitor started" }, yAxis],
      series,
      cursor: { sync: { key: "qx" }, drag: { x: true, y: false } },
      hooks: {
        draw: [markerHook],
        setSelect: [(u) => { if (u.select.width > 0) { zoomed = true; showViewState(); } }],
      },
    };
    const u = new uPlot(opts, [[], ...labels.map(() => [])], el);
    u.over.addEventListener("dblclick", () => { zoomed = false; dirty = true; showViewState(); });
    u.over.addEventListener("click", () => {
      const i = u.cursor.idx;
      if (i == null || !u.data[0] || u.data[0][i] == null) return;
      setMarker(u.data[0][i]);
    });
    plots.push({ u, offset, n: labels.length });
    return u;
  }
  makePlot($("plot-accel"), "Acceleration", ["ax", "ay", "az"], 0, "m/s²");
  makePlot($("plot-bytes"), "Data bytes (C1-C4)", ["d1", "d2", "d3", "d4"], 3, "byte (hex)");

  // What the plots get: at most two points per pixel column (the min and
  // the max of the samples behind it, so spikes stay visible), copied into
  // plain arrays in which a gap (NaN in the ring) is null, as uPlot wants.
  const outT = [], outV = [[], [], [], [], [], [], []];
  const val = (x) => (Number.isNaN(x) ? null : x);
  function windowData() {
    const n = held();
    if (n === 0) return null;
    const [s0, e] = span(n);
    // The window ends now, not at the last sample: a board that went quiet
    // shows as an empty stretch that grows.
    const now = monitorNow();
    const tEnd = now == null ? T[e - 1] : Math.max(now, T[e - 1]);
    const s = lowerBound(T, s0, e, tEnd - windowS);
    const points = e - s;
    const cols = Math.min(2048, Math.max(200, Math.floor(plots[0].u.bbox.width / devicePixelRatio) || 800));
    let o = 0;
    if (points <= 2 * cols) {
      for (let k = s; k < e; k++, o++) {
        outT[o] = T[k];
        for (let i = 0; i < 7; i++) outV[i][o] = val(V[i][k]);
      }
    } else {
      const per = points / cols;
      for (let c = 0; c < cols; c++) {
        const a = s + Math.floor(c * per), b = Math.min(e, s + Math.floor((c + 1) * per));
        if (b <= a) continue;
        outT[o] = T[a]; outT[o + 1] = T[b - 1];
        for (let i = 0; i < 7; i++) {
          let lo = Infinity, hi = -Infinity;
          const arr = V[i];
          for (let k = a; k < b; k++) { const x = arr[k]; if (x < lo) lo = x; if (x > hi) hi = x; }
          outV[i][o] = lo === Infinity ? null : lo; outV[i][o + 1] = hi === -Infinity ? null : hi;
        }
        o += 2;
      }
    }
    outT.length = o;
    for (const a of outV) a.length = o;
    return { t: outT, v: outV, s, e, x: [Math.max(T[s0], tEnd - windowS), tEnd] };
  }

  function redraw() {
    if (paused || zoomed || !dirty) return;
    dirty = false;
    const w = windowData();
    if (!w) return;
    for (const p of plots) {
      const data = [w.t.slice()];
      for (let i = 0; i < p.n; i++) data.push(w.v[p.offset + i].slice());
      p.u.setData(data);
      if (w.x[1] > w.x[0]) p.u.setScale("x", { min: w.x[0], max: w.x[1] });
    }
    window.qxView.shown = w.e - w.s;
  }
  setInterval(redraw, 100);
  window.addEventListener("resize", () => {
    for (const p of plots) p.u.setSize({ width: p.u.root.parentElement.clientWidth, height: 260 });
    dirty = true;
  });

  // The monitor's time t and, beside it, the time of day it stands for.
  function stamp(t) { const w = clockOf(t); return "t " + t.toFixed(3) + " s" + (w ? " (" + w + ")" : ""); }
  function fmtRow(t, v) {
    return stamp(t) + "   accel " + v.slice(0, 3).map((x) => x.toFixed(3).padStart(8)).join(" ") +
      " m/s²   data " + v.slice(3).map(hex2).join(" ");
  }
  function setMarker(t) {
    marker = t;
    // The sample at or just after the marker, from the ring itself.
    const n = held();
    const [s0, e] = span(n);
    const i = Math.min(e - 1, lowerBound(T, s0, e, t));
    $("marker").textContent = "marker: " + (Number.isNaN(V[0][i]) ? stamp(T[i]) + "   no frame here (a break in the traces)"
      : fmtRow(T[i], V.map((a) => a[i])));
    for (const p of plots) p.u.redraw(false, false);
  }

  function showViewState() {
    $("follow").hidden = !zoomed && !paused;
    $("viewstate").textContent = paused ? "paused (data keeps coming)" : zoomed ? "zoomed: not following" : "following live";
  }
  $("window").addEventListener("change", (e) => { windowS = Number(e.target.value); dirty = true; });
  $("pause").addEventListener("click", () => {
    paused = !paused; $("pause").textContent = paused ? "Resume" : "Pause"; dirty = true; showViewState();
  });
  $("follow").addEventListener("click", () => {
    paused = false; zoomed = false; dirty = true; $("pause").textContent = "Pause"; showViewState();
  });
  showViewState();

  // ---- counters, and what the line is doing now
  let counters = null, countersAt = 0, setup = null, connected = false;
  // The monitor's time now: that of its last counters, carried on by the
  // page's clock (the monitor sends them at least a few times a second).
  function monitorNow() {
    if (!counters) return null;
    return counters.ended ? counters.now : counters.now + (performance.now() - countersAt) / 1000;
  }
  // The time of day (the monitor's clock) at the monitor's time t.
  function clockOf(t) {
    if (!counters) return "";
    const d = new Date(counters.wallMs - (counters.now - t) * 1000);
    const p = (x, n) => String(x).padStart(n, "0");
    return p(d.getHours(), 2) + ":" + p(d.getMinutes(), 2) + ":" + p(d.getSeconds(), 2) + "." + p(d.getMilliseconds(), 3);
  }
  // Seconds without data once a frame (or poll) is overdue, else null: due
  // every period, overdue when it is half a period late (at least 250 ms).
  function overdue() {
    if (!counters || counters.ended) return null;
    const p = setup && setup.rateMs > 0 ? setup.rateMs : setup && setup.pollMs > 0 ? setup.pollMs : 1000;
    const quiet = monitorNow() - counters.lastDataT;
    return quiet * 1000 > Math.max(1.5 * p, p + 250) ? quiet : null;
  }
  function rate() {
    // Frames over the last 5 s up to now (less at the start of the run).
    const now = monitorNow();
    if (now == null || counters.ended) return null;
    const w = Math.min(5, now);
    if (w < 1) return null;
    const n = held();
    if (n === 0) return 0;
    const [s0, e] = span(n);
    let frames = 0;
    for (let k = lowerBound(T, s0, e, now - w); k < e; k++) if (!Number.isNaN(V[0][k])) frames++;
    return frames / w;
  }
  function ms(v) { return v == null ? "-" : v < 10 ? v.toFixed(2) + " ms" : v < 100 ? v.toFixed(1) + " ms" : v.toFixed(0) + " ms"; }
  const secs = (q) => (q < 10 ? q.toFixed(1) : Math.floor(q).toString()) + " s";
  function showLink() {
    const l = $("link");
    let text, cls;
    if (!counters) { text = "line: -"; cls = "off"; }
    else if (counters.ended) { text = "line: " + counters.link; cls = "off"; }
    else if (!connected) { text = "line: unknown (no connection to the monitor)"; cls = "off"; }
    else {
      const q = overdue();
      text = "line: " + counters.link + (q == null ? "" : " · no data for " + secs(q));
      cls = counters.linkUp && q == null ? "ok" : "bad";
    }
    l.textContent = text;
    l.className = "state " + cls;
    const now = monitorNow();
    $("clock").textContent = now == null ? "" : "run " + now.toFixed(1) + " s · " + clockOf(now).slice(0, 8);
  }
  function showCounters() {
    showLink();
    if (!counters) return;
    const c = counters, r = rate(), q = overdue();
    const asked = setup && setup.rateMs ? " (asked: every " + setup.rateMs + " ms)" : "";
    const rows = [
      ["measurement rate", (c.ended ? "- (the monitor has stopped)" : r == null ? "-" : r.toFixed(1) + " /s") + asked, q != null],
      ["started / completed", c.started + " / " + c.completed],
      ["lost", c.lost, c.lost > 0],
      ["late", c.late, c.late > 0],
      ["unasked frames", c.unasked],
      ["reply time last", ms(c.replyLastMs)],
      ["reply time median / worst", c.replies ? ms(c.replyMedianMs) + " / " + ms(c.replyWorstMs) : "-"],
      ["reconnects", c.reconnects, c.reconnects > 0],
      ["error reports", c.reports, c.reports > 0],
    ];
    if (setup && setup.pollMs) rows.splice(5, 0, ["polls (failed)", c.polls + " (" + c.pollsFailed + ")", c.pollsFailed > 0]);
    const tb = $("counters").tBodies[0];
    tb.textContent = "";
    for (const [k, v, bad] of rows) {
      const tr = tb.insertRow();
      tr.insertCell().textContent = k;
      const td = tr.insertCell(); td.textContent = v; if (bad) td.className = "fail";
    }
  }
  setInterval(() => { showCounters(); if (counters && !counters.ended) dirty = true; }, 250);

  function showSetup(h) {
    setup = h;
    $("where").textContent = h.port + " · " + h.library;
    const tb = $("calibration").tBodies[0];
    tb.textContent = "";
    const head = tb.insertRow();
    ["", "x", "y", "z"].forEach((x) => { const th = document.createElement("th"); th.textContent = x; head.appendChild(th); });
    for (const [name, vals] of [["offset (counts)", h.offset], ["sensitivity (counts/g)", h.sensitivity]]) {
      const tr = tb.insertRow();
      tr.insertCell().textContent = name;
      vals.forEach((v) => { const td = tr.insertCell(); td.textContent = v; if (name.startsWith("sens") && v === 0) td.className = "fail"; });
    }
    $("paramfile").textContent = h.paramLines.join("\n");
    makeRegisters(h.registers || []);
    $("csv").textContent = h.csvFile ? "Download the recording (" + h.csvFile + ")"
      : "Download the last rows as CSV (the monitor keeps " + h.rowCap + "; --csv FILE records the whole run)";
  }

  // ---- reports
  // A stream that reconnects is sent the kept reports and lines again: the
  // numbers say which the page has.
  let reportTotal = 0, lastReport = 0;
  function addReports(list) {
    const ol = $("reports");
    for (const [seq, t, text] of list) {
      if (seq <= lastReport) continue;
      lastReport = seq;
      const li = document.createElement("li");
      const ts = document.createElement("span"); ts.className = "t"; ts.textContent = t.toFixed(3) + " " + clockOf(t);
      li.appendChild(ts); li.appendChild(document.createTextNode(text));
      ol.insertBefore(li, ol.firstChild);
      reportTotal++;
    }
    while (ol.children.length > REPORT_CAP) ol.removeChild(ol.lastChild);
    $("report-count").textContent = "(" + reportTotal + ")";
    $("no-reports").hidden = reportTotal > 0;
  }

  // ---- what the line shows: the monitor's sentences, each kind once, as
  // the terminal has them
  let lastDiagnosis = 0;
  function addDiagnoses(list) {
    const ol = $("diagnoses");
    for (const [seq, t, text] of list) {
      if (seq <= lastDiagnosis) continue;
      lastDiagnosis = seq;
      const li = document.createElement("li");
      const ts = document.createElement("span"); ts.className = "t"; ts.textContent = t.toFixed(3) + " " + clockOf(t);
      li.appendChild(ts); li.appendChild(document.createTextNode(text));
      ol.appendChild(li);
    }
    $("diagnosis").hidden = ol.children.length === 0;
  }

  // ---- registers: read and written by the monitor through the library; the
  // list is the monitor's (its hello names each register and what it allows).
  const regCells = {};
  function makeRegisters(list) {
    if (Object.keys(regCells).length) return;
    for (const { addr: r, read, write } of list) {
      const tr = $("registers").tBodies[0].insertRow();
      tr.insertCell().textContent = r;
      const v = tr.insertCell(); v.className = "v"; v.textContent = "-"; regCells[r] = v;
      const rc = tr.insertCell();
      if (read) {
        const rb = document.createElement("button"); rb.type = "button"; rb.textContent = "Read"; rb.dataset.read = r;
        rb.addEventListener("click", () => transfer("read", r, "1"));
        rc.appendChild(rb);
      }
      const wc = tr.insertCell();
      if (write) {
        const inp = document.createElement("input"); inp.placeholder = "hex"; inp.dataset.write = r;
        const wb = document.createElement("button"); wb.type = "button"; wb.textContent = "Write"; wb.dataset.writeGo = r;
        wb.addEventListener("click", () => transfer("write", r, inp.value.trim()));
        wc.appendChild(inp); wc.appendChild(wb);
      }
    }
  }
  $("xfer").addEventListener("submit", (e) => {
    e.preventDefault();
    transfer($("xfer-op").value, $("xfer-addr").value.trim().toUpperCase(), $("xfer-arg").value.trim());
  });
  function logXfer(text, bad) {
    const ol = $("xfer-log");
    const li = document.createElement("li"); li.textContent = text; if (bad) li.className = "fail";
    ol.insertBefore(li, ol.firstChild);
    while (ol.children.length > XFER_LOG_CAP) ol.removeChild(ol.lastChild);
  }
  async function transfer(op, addr, arg) {
    const params = new URLSearchParams({ op, addr });
    if (op === "read") params.set("count", arg || "1"); else params.set("bytes", arg);
    const what = op + " " + addr + (op === "write" ? " = " + arg : arg && arg !== "1" ? ":" + arg : "");
    let res;
    try {
      const r = await fetch(q("register?" + params.toString()), { method: "POST" });
      res = await r.json();
    } catch (err) {
      res = { ok: false, error: "no answer from the monitor (" + err.message + ")" };
    }
    const at = monitorNow(), when = at == null ? "" : " at " + stamp(at);
    // Every register the transfer went through (the monitor says which): a
    // value read or written, or failed with the report's text.
    (res.addrs || []).forEach((a, i) => {
      const cell = regCells[a];
      if (!cell) return;
      if (res.ok) {
        // A read the library served without asking the board says so.
        cell.textContent = res.data[i] + (res.note ? " (not from the board)" : "");
        cell.classList.remove("fail");
        cell.classList.toggle("caveat", !!res.note);
        cell.title = res.note || (op === "read" ? "read" : "written") + when;
      } else {
        cell.textContent = "failed";
        cell.classList.add("fail");
        cell.title = res.error;
      }
    });
    const t = at == null ? "" : clockOf(at) + " ";
    if (res.ok) logXfer(t + what + ": " + (op === "read" ? res.data.join(" ") : "done") + (res.note ? "  (" + res.note + ")" : ""), !!res.note);
    else logXfer(t + what + ": failed: " + res.error, true);
    return res;
  }

  // ---- the line panel: the library's line trace, bounded
  let lineTotal = 0, lastLine = 0;
  // The class of a line from its kind, as the library names it.
  const KIND_CLASS = new Map([["reply", "reply"], ["fence", "reply"], ["late", "late"], ["frame", "frame"], ["stray", "stray"]]);
  function lineClass(dir, kind) {
    if (dir === "TX") return "tx";
    if (dir === "--") return "note";
    return KIND_CLASS.get(kind) || "ignored";
  }
  function addLines(list) {
    const ol = $("lines");
    const atEnd = ol.scrollTop + ol.clientHeight >= ol.scrollHeight - 4;
    const frag = document.createDocumentFragment();
    list = list.filter((l) => l[0] > lastLine);
    if (!list.length) return;
    lastLine = list[list.length - 1][0];
    for (const [, t, dir, hex, txt, what, kind] of list.slice(-LINE_CAP)) {
      const li = document.createElement("li");
      li.className = lineClass(dir, kind);
      const cells = [t.toFixed(3), clockOf(t), dir];
      if (dir === "--") cells.push(txt);
      else cells.push(hex.replace(/(..)(?!$)/g, "$1 "), '"' + txt + '"', what);
      for (const c of cells) { const sp = document.createElement("span"); sp.textContent = c; li.appendChild(sp); }
      frag.appendChild(li);
    }
    lineTotal = lastLine;
    ol.appendChild(frag);
    while (ol.children.length > LINE_CAP) ol.removeChild(ol.firstChild);
    $("line-count").textContent = "(the last " + ol.children.length + " of " + lineTotal + ")";
    if (atEnd) ol.scrollTop = ol.scrollHeight;
  }

  // ---- the stream
  const conn = $("conn");
  function state(text, cls) { conn.textContent = text; conn.className = "state " + cls; }
  function notice(text) { const n = $("notice"); n.textContent = text; n.hidden = !text; }
  const es = new EventSource(q("events"));
  es.addEventListener("open", () => { connected = true; state("connected to the monitor", "ok"); });
  es.addEventListener("error", () => {
    connected = false;
    if (es.readyState === EventSource.CLOSED) state("the monitor is gone", "bad");
    else state("connection to the monitor lost: retrying", "bad");
    showLink();
  });
  es.addEventListener("hello", (e) => { connected = true; showSetup(JSON.parse(e.data)); state("connected to the monitor", "ok"); });
  es.addEventListener("rows", (e) => {
    for (const r of JSON.parse(e.data)) {
      // [seq, t, kind, status, d1..d4, ax, ay, az, ax_ms2, ay_ms2, az_ms2, reply_ms]
      const kind = r[2];
      window.qxView.rows++;
      // A lost measurement breaks the traces; polls are counted, not traced.
      if (kind === "l") { gap(r[1]); continue; }
      if (kind !== "f" && kind !== "u") continue;
      const v = [r[11], r[12], r[13], r[4], r[5], r[6], r[7]];
      addSample(r[1], v);
      latest = { t: r[1], v, counts: [r[8], r[9], r[10]], status: r[3] };
    }
    if (latest) $("latest").textContent = "latest: " + fmtRow(latest.t, latest.v) +
      "   status " + hex2(latest.status) + "   counts " + latest.counts.join(" ");
    dirty = true;
  });
  es.addEventListener("gap", (e) => {
    dropped += Number(e.data);
    gap(latest ? latest.t : 0);
    notice("The page fell behind and missed " + dropped + " rows; the monitor's recording has them.");
  });
  es.addEventListener("reports", (e) => addReports(JSON.parse(e.data)));
  es.addEventListener("lines", (e) => addLines(JSON.parse(e.data)));
  es.addEventListener("diagnoses", (e) => addDiagnoses(JSON.parse(e.data)));
  es.addEventListener("counters", (e) => {
    const c = JSON.parse(e.data);
    if (counters && counters.linkUp && !c.linkUp) { gap(latest ? latest.t : 0); dirty = true; }
    counters = c;
    countersAt = performance.now();
    showCounters();
  });
  es.addEventListener("bye", () => {
    es.close();
    connected = false;
    state("the monitor stopped", "bad");
    notice("The monitor has stopped; the page shows what it had.");
    showCounters();
  });

  // For the browser tests and the curious: what the page holds.
  window.qxView = { rows: 0, shown: 0, gaps: 0, samples: () => count, held, latest: () => latest, transfer, cap: CAP,
    lineCap: LINE_CAP };
})();
