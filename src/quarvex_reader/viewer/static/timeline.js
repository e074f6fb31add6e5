// quarvex view: the capture's timeline above the table. Events of the view
// per time bucket, stacked by event class or by process; dragging across a
// range shows only its events (as two Sequence rules, so the range stays in
// the filter, the address and a saved file); a click goes to the bucket's
// first event. Drawn on a canvas: thousands of bars, no element per bar.
"use strict";

(() => {
  const A = window.QuarvexApp;
  if (!A) return;
  const { state, $, el } = A;

  const CLASS_COLOURS = {
    "File System": "#3b7dd8", "Registry": "#8e5cc4", "Network": "#2e9e6a", "Process": "#e08a2c",
    "Profiling": "#9aa3ad",
  };
  const PALETTE = ["#3b7dd8", "#e08a2c", "#2e9e6a", "#c2476b", "#8e5cc4", "#b5a02c", "#2aa3b8", "#7b6d5d", "#9aa3ad"];
  const BAR_PX = 4;            // one bucket per this many pixels
  const tl = { data: null, gen: 0, by: "class", drag: null, timer: 0, shown: true };
  window.QuarvexTimeline = tl;

  function colour(name, i) {
    if (tl.by === "class" && CLASS_COLOURS[name]) return CLASS_COLOURS[name];
    return name === "Other" ? "#b8bec6" : PALETTE[i % PALETTE.length];
  }
  // The time at `offset` ns after the timeline's start, as the log's clock
  // reads (whole seconds and their fraction apart: nanoseconds since 1970
  // are past what a double holds exactly).
  function timeText(offset, withDate, d = tl.data) {
    const frac = d.start_frac_ns + offset;
    const seconds = d.start_s + Math.floor(frac / 1e9);
    const iso = new Date(seconds * 1000).toISOString();
    const sub = String(Math.floor(frac - Math.floor(frac / 1e9) * 1e9)).padStart(9, "0").slice(0, 7);
    return (withDate ? iso.slice(0, 10) + " " : "") + iso.slice(11, 19) + "." + sub;
  }

  async function refresh() {
    if (!tl.shown) return;
    const gen = ++tl.gen;
    const canvas = $("tl-canvas");
    const buckets = Math.max(10, Math.min(2000, Math.floor(canvas.clientWidth / BAR_PX)));
    try {
      const data = await A.api("api/timeline", { buckets, by: tl.by, filter: A.filterParam() });
      if (gen !== tl.gen) return;
      tl.data = data;
      draw();
    } catch (e) {
      if (gen === tl.gen) { tl.data = null; draw(); A.message(e.message); }
    }
  }
  function schedule() {
    // A requery can come as a burst (a rule and its retry): ask once.
    if (tl.timer) clearTimeout(tl.timer);
    else A.busy(1);   // one count for the waiting request, however often it is put off
    tl.timer = setTimeout(() => { tl.timer = 0; A.busy(-1); refresh(); }, 60);
  }

  function draw() {
    const canvas = $("tl-canvas");
    const ratio = window.devicePixelRatio || 1;
    const w = canvas.clientWidth, h = canvas.clientHeight;
    canvas.width = Math.round(w * ratio);
    canvas.height = Math.round(h * ratio);
    const g = canvas.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, w, h);
    const data = tl.data;
    const legend = [];
    if (!data || !data.series.length) {
      g.fillStyle = "#777";
      g.font = "12px sans-serif";
      g.fillText(data ? "No timed events in this view." : "", 8, h / 2);
      $("tl-legend").replaceChildren();
      $("tl-range").textContent = "";
      return;
    }
    const n = data.buckets;
    const totals = new Array(n).fill(0);
    for (const s of data.series) s.counts.forEach((c, b) => { totals[b] += c; });
    const peak = Math.max(1, ...totals);
    const bw = w / n;
    const base = new Array(n).fill(0);
    data.series.forEach((s, i) => {
      g.fillStyle = colour(s.name, i);
      for (let b = 0; b < n; b++) {
        const c = s.counts[b];
        if (!c) continue;
        const y0 = h - (base[b] / peak) * (h - 4);
        const y1 = h - ((base[b] + c) / peak) * (h - 4);
        g.fillRect(b * bw, y1, Math.max(1, bw - 0.5), y0 - y1);
        base[b] += c;
      }
      const swatch = el("i", {});
      swatch.style.background = colour(s.name, i);
      legend.push(el("span", { class: "legend-item" }, swatch, s.name));
    });
    if (tl.drag) {
      const [a, b] = [Math.min(tl.drag.x0, tl.drag.x1), Math.max(tl.drag.x0, tl.drag.x1)];
      g.fillStyle = "rgba(10, 100, 200, .18)";
      g.fillRect(a, 0, b - a, h);
      g.strokeStyle = "rgba(10, 100, 200, .8)";
      g.strokeRect(a + 0.5, 0.5, b - a - 1, h - 1);
    }
    $("tl-legend").replaceChildren(...legend);
    $("tl-range").textContent = `${timeText(0, true)} – ${timeText(data.bucket_ns * n, false)} · peak ${peak.toLocaleString()} per ${(data.bucket_ns / 1e6).toFixed(data.bucket_ns < 1e7 ? 2 : 0)} ms`;
  }

  function bucketAt(x) {
    const canvas = $("tl-canvas");
    return Math.max(0, Math.min(tl.data.buckets - 1, Math.floor(x / canvas.clientWidth * tl.data.buckets)));
  }
  async function brushed(b0, b1) {
    const d = tl.data;
    let first = null, last = null;
    for (let b = b0; b <= b1; b++) {
      if (d.first_index[b] !== null && (first === null || d.first_index[b] < first)) first = d.first_index[b];
      if (d.last_index[b] !== null && (last === null || d.last_index[b] > last)) last = d.last_index[b];
    }
    if (first === null) { A.message("No events in that range."); return; }
    // Events are in time order: a time range is a range of event indices.
    for (const r of [["event_index", "less than", String(first)], ["event_index", "more than", String(last)]]) {
      if (!state.exclude.some((x) => x[0] === r[0] && x[1] === r[1] && String(x[2]) === r[2])) state.exclude.push(r);
    }
    await A.requery();
    A.message(`Showing ${timeText(b0 * d.bucket_ns, false, d)} – ${timeText((b1 + 1) * d.bucket_ns, false, d)} (events ${first} to ${last}).`);
  }
  async function goToBucket(b) {
    const index = tl.data.first_index[b];
    if (index === null) return;
    const r = await A.locateRequest({ index, filter: A.filterParam() });
    if (r.position === null) return;
    A.centerOn(r.position);
    A.select(r.position, false);
    $("grid").focus();
  }
  function tip(ev) {
    const d = tl.data;
    if (!d || !d.series.length) return;
    const b = bucketAt(ev.offsetX);
    const parts = d.series.filter((s) => s.counts[b]).map((s) => `${s.name}: ${s.counts[b].toLocaleString()}`);
    $("tl-canvas").title = `${timeText(b * d.bucket_ns, false)}\n${parts.join("\n") || "no events"}\nDrag across a range to show only its events; click to go to it.`;
  }

  A.on("onRequery", schedule);
  A.on("onReady", () => {
    const canvas = $("tl-canvas");
    $("tl-by").addEventListener("change", () => { tl.by = $("tl-by").value; refresh(); });
    canvas.addEventListener("mousedown", (ev) => {
      if (!tl.data || !tl.data.series.length || ev.button !== 0) return;
      tl.drag = { x0: ev.offsetX, x1: ev.offsetX };
      ev.preventDefault();
    });
    canvas.addEventListener("mousemove", (ev) => {
      tip(ev);
      if (!tl.drag) return;
      tl.drag.x1 = ev.offsetX;
      draw();
    });
    window.addEventListener("mouseup", (ev) => {
      if (!tl.drag) return;
      const box = canvas.getBoundingClientRect();
      const x1 = Math.max(0, Math.min(box.width - 1, ev.clientX - box.left));
      const { x0 } = tl.drag;
      tl.drag = null;
      draw();
      if (Math.abs(x1 - x0) < 3) goToBucket(bucketAt(x0));
      else brushed(bucketAt(Math.min(x0, x1)), bucketAt(Math.max(x0, x1)));
    });
    $("btn-timeline").addEventListener("click", () => {
      tl.shown = !tl.shown;
      $("timeline").hidden = !tl.shown;
      $("btn-timeline").setAttribute("aria-pressed", String(tl.shown));
      if (tl.shown) refresh();
      A.scheduleRender();
    });
    let resizeTimer = 0;
    window.addEventListener("resize", () => { clearTimeout(resizeTimer); resizeTimer = setTimeout(refresh, 150); });
  });
})();
