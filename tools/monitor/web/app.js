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
    const series = [{ label: "t (s)", value: (u, v) => v == null ? "-" : v.toFixed(3) }];
    labels.forEach((l, i) => series.push({ label: l, stroke: colors[offset + i], width: 1,
      value: (u, v) => v == null ? "-" : unit === "m/s²" ? v.toFixed(3) : Math.round(v).toString() }));
    const opts = {
      title, width: el.clientWidth || 800, height: 260,
      scales: { x: { time: false } },
      axes: [{ label: "seconds since the monitor started" }, { label: unit }],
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
  makePlot($("plot-bytes"), "Data bytes (C1-C4)", ["d1", "d2", "d3", "d4"], 3, "byte");

  // What the plots get: at most two points per pixel column (the min and
  // the max of the samples behind it, so spikes stay visible), copied into
  // plain arrays in which a gap (NaN in the ring) is null, as uPlot wants.
  const outT = [], outV = [[], [], [], [], [], [], []];
  const val = (x) => (Number.isNaN(x) ? null : x);
  function windowData() {
    const n = held();
    if (n === 0) return null;
    const [s0, e] = span(n);
    const tEnd = T[e - 1];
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
    return { t: outT, v: outV, s, e };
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
    }
    window.qxView.shown = w.e - w.s;
  }
  setInterval(redraw, 100);
  window.addEventListener("resize", () => {
    for (const p of plots) p.u.setSize({ width: p.u.root.parentElement.clientWidth, height: 260 });
    dirty = true;
  });

  function fmtRow(t, v) {
    return "t " + t.toFixed(3) + " s   accel " + v.slice(0, 3).map((x) => x.toFixed(3).padStart(8)).join(" ") +
      " m/s²   data " + v.slice(3).map((x) => Math.round(x).toString(16).toUpperCase().padStart(2, "0")).join(" ");
  }
  function setMarker(t) {
    marker = t;
    // The sample at or just after the marker, from the ring itself.
    const n = held();
    const [s0, e] = span(n);
    const i = Math.min(e - 1, lowerBound(T, s0, e, t));
    $("marker").textContent = "marker: " + (Number.isNaN(V[0][i]) ? "t " + T[i].toFixed(3) + " s   no frame here (a break in the traces)"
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

  // ---- counters
  let counters = null, setup = null;
  function rate() {
    // Frames over the last 5 s of the trace.
    const n = held();
    if (n < 2) return null;
    const [s0, e] = span(n);
    const tEnd = T[e - 1];
    const from = lowerBound(T, s0, e, tEnd - 5);
    const dt = tEnd - T[from];
    let frames = 0;
    for (let k = from + 1; k < e; k++) if (!Number.isNaN(V[0][k])) frames++;
    return dt > 0 ? frames / dt : null;
  }
  function ms(v) { return v == null ? "-" : v < 10 ? v.toFixed(2) + " ms" : v < 100 ? v.toFixed(1) + " ms" : v.toFixed(0) + " ms"; }
  function showCounters() {
    if (!counters) return;
    const c = counters, r = rate();
    const rows = [
      ["measurement rate", (r == null ? "-" : r.toFixed(1) + " /s") + (setup && setup.rateMs ? " (asked: every " + setup.rateMs + " ms)" : "")],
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
    const l = $("link");
    l.textContent = "line: " + c.link;
    l.className = "state " + (c.linkUp ? "ok" : "bad");
  }
  setInterval(showCounters, 1000);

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
    $("csv").textContent = h.csvFile ? "Download the recording (" + h.csvFile + ")"
      : "Download the last rows as CSV (the monitor keeps " + h.rowCap + "; --csv FILE records the whole run)";
  }

  // ---- reports
  let reportTotal = 0;
  function addReports(list) {
    const ol = $("reports");
    for (const [, t, text] of list) {
      const li = document.createElement("li");
      const ts = document.createElement("span"); ts.className = "t"; ts.textContent = t.toFixed(3);
      li.appendChild(ts); li.appendChild(document.createTextNode(text));
      ol.insertBefore(li, ol.firstChild);
      reportTotal++;
    }
    while (ol.children.length > REPORT_CAP) ol.removeChild(ol.lastChild);
    $("report-count").textContent = "(" + reportTotal + ")";
    $("no-reports").hidden = reportTotal > 0;
  }

  // ---- registers: read and written by the monitor through the library
  const REGS = ["62", "63", "64", "65", "66", "67", "68", "C0", "E0", "E1", "E2", "E3", "E4", "E5", "E6"];
  const regCells = {};
  for (const r of REGS) {
    const tr = $("registers").tBodies[0].insertRow();
    tr.insertCell().textContent = r;
    const v = tr.insertCell(); v.className = "v"; v.textContent = "-"; regCells[r] = v;
    const rb = document.createElement("button"); rb.type = "button"; rb.textContent = "Read"; rb.dataset.read = r;
    rb.addEventListener("click", () => transfer("read", r, "1"));
    tr.insertCell().appendChild(rb);
    const wc = tr.insertCell();
    if (r.startsWith("E")) {
      const inp = document.createElement("input"); inp.placeholder = "hex"; inp.dataset.write = r;
      const wb = document.createElement("button"); wb.type = "button"; wb.textContent = "Write"; wb.dataset.writeGo = r;
      wb.addEventListener("click", () => transfer("write", r, inp.value.trim()));
      wc.appendChild(inp); wc.appendChild(wb);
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
    const a = (res.addr || addr).toUpperCase();
    if (res.ok) {
      logXfer(what + ": " + (op === "read" ? res.data.join(" ") : "done"));
      if (op === "read" && regCells[a]) { regCells[a].textContent = res.data[0]; regCells[a].classList.remove("fail"); regCells[a].title = ""; }
    } else {
      logXfer(what + ": failed: " + res.error, true);
      if (op === "read" && regCells[a]) { regCells[a].textContent = "failed"; regCells[a].classList.add("fail"); regCells[a].title = res.error; }
    }
    return res;
  }

  // ---- the stream
  const conn = $("conn");
  function state(text, cls) { conn.textContent = text; conn.className = "state " + cls; }
  function notice(text) { const n = $("notice"); n.textContent = text; n.hidden = !text; }
  const es = new EventSource(q("events"));
  es.addEventListener("open", () => state("connected to the monitor", "ok"));
  es.addEventListener("error", () => {
    if (es.readyState === EventSource.CLOSED) state("the monitor is gone", "bad");
    else state("connection to the monitor lost: retrying", "bad");
  });
  es.addEventListener("hello", (e) => { showSetup(JSON.parse(e.data)); state("connected to the monitor", "ok"); });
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
      "   status " + latest.status.toString(16).toUpperCase().padStart(2, "0") + "   counts " + latest.counts.join(" ");
    dirty = true;
  });
  es.addEventListener("gap", (e) => {
    dropped += Number(e.data);
    gap(latest ? latest.t : 0);
    notice("The page fell behind and missed " + dropped + " rows; the monitor's recording has them.");
  });
  es.addEventListener("reports", (e) => addReports(JSON.parse(e.data)));
  es.addEventListener("counters", (e) => {
    const c = JSON.parse(e.data);
    if (counters && counters.linkUp && !c.linkUp) { gap(latest ? latest.t : 0); dirty = true; }
    counters = c;
    showCounters();
  });
  es.addEventListener("bye", () => { es.close(); state("the monitor stopped", "bad"); notice("The monitor has stopped; the page shows what it had."); });

  // For the browser tests and the curious: what the page holds.
  window.qxView = { rows: 0, shown: 0, gaps: 0, samples: () => count, held, latest: () => latest, transfer, cap: CAP };
})();
