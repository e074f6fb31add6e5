// quarvex view: the event table of one capture, read page by page from the
// local server. Plain script, no dependencies. Every text that comes from the
// capture is put into the page as text (textContent), never as markup: paths
// and command lines in a capture are chosen by whatever was being traced.
"use strict";

(() => {
  const PAGE = 200;              // rows per request
  const MAX_PAGES_KEPT = 60;     // pages kept in memory around the view
  const MAX_PAGE_REQUESTS = 3;   // page requests in flight at once (the browser has six connections)
  // px; browsers cap element heights near 2^25. A page may lower it (the
  // browser tests do, to scroll a small capture the way a huge one scrolls).
  const MAX_SPACER = window.QUARVEX_MAX_SPACER || 8000000;
  const DEFAULT_WIDTHS = {
    time_of_day: 140, process_name: 130, pid: 60, operation: 140, path: 360, result: 130, detail: 420,
    timestamp: 190, event_index: 80, tid: 60, duration: 90,
  };

  const $ = (id) => document.getElementById(id);
  // The analyst's tools (tools.js, timeline.js) attach here: each named hook
  // is a list of functions called at that point; `call` returns the first
  // answer that is not undefined.
  const hooks = {};
  function hook(name, ...args) {
    let answer;
    for (const fn of hooks[name] || []) {
      const r = fn(...args);
      if (answer === undefined) answer = r;
    }
    return answer;
  }
  const token = new URLSearchParams(location.search).get("token") || "";

  const state = {
    info: null,
    titles: {},
    columns: [],
    widths: {},
    include: [],
    exclude: [],
    highlight: [],
    total: 0,
    gen: 0,                // bumped whenever the question changes; older answers are dropped
    pages: new Map(),      // page number -> {gen, rows, index, highlight}
    pending: new Set(),
    wanted: [],            // page numbers to fetch, most urgent first
    abort: null,           // AbortController of the current question's requests
    filtering: false,      // a new filter is being scanned: no rows yet
    progress: null,        // its last progress line from the server
    doneFilter: null,      // the filter whose count is known, and that count
    doneTotal: 0,
    viewH: 0,              // the viewport's height, measured on resize only
    rowsWidth: -1,
    selPos: -1,
    selIndex: -1,
    rowH: 20,
    propsTab: "event",
    propsFor: -1,
    tree: null,
    collapsed: new Set(),
    sort: null,            // [column, "asc" | "desc"], or null for event order
  };

  // -- server -------------------------------------------------------------
  // Requests in flight and a render waiting for its frame: shown on the
  // body (data-busy) so that a script driving the page knows when it settled.
  let inflight = 0;
  let renderQueued = false;
  let saveTimer = 0;
  function markBusy() {
    document.body.dataset.busy = String(inflight + (renderQueued ? 1 : 0) + (saveTimer ? 1 : 0));
  }

  function apiURL(path, params) {
    const url = new URL(path, location.origin);
    for (const [k, v] of Object.entries(params || {})) {
      if (v !== undefined && v !== null && v !== "") url.searchParams.set(k, v);
    }
    return url;
  }
  async function failure(res) {
    let body;
    try { body = await res.json(); } catch (e) { body = { error: res.statusText }; }
    return new Error(body.error || res.statusText);
  }

  // `signal` (an AbortSignal) drops the request when the question it
  // belongs to was replaced.
  async function api(path, params, signal) {
    inflight++;
    markBusy();
    try {
      const res = await fetch(apiURL(path, params), { headers: { "X-Quarvex-Token": token }, signal });
      if (!res.ok) throw await failure(res);
      return await res.json();
    } finally {
      inflight--;
      markBusy();
    }
  }

  // A response of JSON lines, each handed to onLine as it arrives (the
  // progress of a filter's scan). Aborting the signal closes the connection,
  // which is what stops the scan on the server.
  async function apiLines(path, params, signal, onLine) {
    inflight++;
    markBusy();
    let reader = null;
    try {
      const res = await fetch(apiURL(path, params), { headers: { "X-Quarvex-Token": token }, signal });
      if (!res.ok) throw await failure(res);
      reader = res.body.getReader();
      const decoder = new TextDecoder();
      let buffer = "";
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buffer += decoder.decode(value, { stream: true });
        let end;
        while ((end = buffer.indexOf("\n")) >= 0) {
          const line = buffer.slice(0, end);
          buffer = buffer.slice(end + 1);
          if (line) onLine(JSON.parse(line));
        }
      }
      reader = null;
    } finally {
      if (reader) reader.cancel().catch(() => {});
      inflight--;
      markBusy();
    }
  }

  // The bytes of a file the user chose, to be parsed by the server; and a
  // file from the server, handed to the browser as a download.
  async function upload(path, params, body) {
    const url = new URL(path, location.origin);
    for (const [k, v] of Object.entries(params || {})) url.searchParams.set(k, v);
    inflight++;
    markBusy();
    try {
      const res = await fetch(url, { method: "POST", body,
        headers: { "X-Quarvex-Token": token, "Content-Type": "application/octet-stream" } });
      let answer;
      try { answer = await res.json(); } catch (e) { answer = { error: res.statusText }; }
      if (!res.ok) throw new Error(answer.error || res.statusText);
      return answer;
    } finally {
      inflight--;
      markBusy();
    }
  }
  async function download(path, params, filename) {
    const url = new URL(path, location.origin);
    for (const [k, v] of Object.entries(params || {})) if (v) url.searchParams.set(k, v);
    inflight++;
    markBusy();
    try {
      const res = await fetch(url, { headers: { "X-Quarvex-Token": token } });
      if (!res.ok) {
        let answer;
        try { answer = await res.json(); } catch (e) { answer = { error: res.statusText }; }
        throw new Error(answer.error || res.statusText);
      }
      const link = el("a", { href: URL.createObjectURL(await res.blob()), download: filename });
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(link.href), 60000);
    } finally {
      inflight--;
      markBusy();
    }
  }

  // Pages and positions of the view: in event order, or in the order of the
  // column the view is sorted by (state.sort = [column, "asc"|"desc"]).
  function sortParams() {
    return state.sort ? { sort: state.sort[0], direction: state.sort[1] } : {};
  }
  function pageRequest(params, signal) {
    return api(state.sort ? "api/sorted" : "api/events", { ...params, ...sortParams() }, signal);
  }
  function locateRequest(params, signal) {
    return api(state.sort ? "api/sorted/locate" : "api/locate", { ...params, ...sortParams() }, signal);
  }

  function filterParam() {
    if (!state.include.length && !state.exclude.length) return "";
    return JSON.stringify({ include: state.include, exclude: state.exclude });
  }
  function highlightParam() {
    return state.highlight.length ? JSON.stringify(state.highlight) : "";
  }

  function message(text) { $("st-msg").textContent = text || ""; }

  // -- the view in the address (shareable) ------------------------------------
  function saveView() {
    const view = { include: state.include, exclude: state.exclude, highlight: state.highlight,
      columns: state.columns };
    if (state.selIndex >= 0) view.event = state.selIndex;
    hook("saveView", view);
    const hash = "#view=" + encodeURIComponent(JSON.stringify(view));
    history.replaceState(null, "", location.pathname + location.search + hash);
  }
  function loadView() {
    const m = location.hash.match(/^#view=(.*)$/);
    if (!m) return {};
    try {
      const view = JSON.parse(decodeURIComponent(m[1]));
      return typeof view === "object" && view ? view : {};
    } catch (e) {
      message("The address holds a view that cannot be read; showing every event.");
      return {};
    }
  }
  const isRule = (r) => Array.isArray(r) && r.length === 3 && typeof r[0] === "string" && typeof r[1] === "string";

  // -- display of values --------------------------------------------------------
  function cellText(name, value) {
    if (value === null || value === undefined) return "";
    if (name === "time_of_day") return typeof value === "string" && value.length > 11 ? value.slice(11) : String(value);
    if (name === "timestamp" && typeof value === "string") return value.replace("T", " ");
    if (name === "is_64_bit") return value === true ? "64-bit" : value === false ? "32-bit" : String(value);
    if (typeof value === "boolean") return value ? "True" : "False";
    if (name === "detail" && typeof value === "object") return detailText(value);
    if (Array.isArray(value)) return value.map(hex).join(", ");
    return String(value);
  }
  function detailText(obj) {
    return Object.entries(obj).map(([k, v]) => `${k}: ${v}`).join(", ");
  }
  function hex(n) { return "0x" + Number(n).toString(16); }

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = v;
      else node.setAttribute(k, v);
    }
    for (const c of children) node.append(c);
    return node;
  }

  // -- columns ------------------------------------------------------------------
  function columnWidth(c) { return state.widths[c] || DEFAULT_WIDTHS[c] || 120; }
  function gridTemplate() {
    return state.columns.map((c) => columnWidth(c) + "px").join(" ");
  }
  function renderHeader() {
    const row = el("div", { class: "row" });
    row.style.gridTemplateColumns = gridTemplate();
    for (const c of state.columns) {
      const cell = el("div", { class: "cell", "data-col": c, text: state.titles[c] || c });
      const grip = el("span", { class: "resizer" });
      grip.addEventListener("mousedown", (ev) => startResize(ev, c));
      cell.append(grip);
      row.append(cell);
    }
    $("header").replaceChildren(row);
    headerLeft = -1;  // the next render aligns the new header with the rows
    // The columns' widths are fixed, so the rows' width is their sum: known
    // without asking the browser to lay anything out.
    const width = state.columns.reduce((sum, c) => sum + columnWidth(c), 0);
    if (width !== state.rowsWidth) {
      state.rowsWidth = width;
      $("rows").style.width = width + "px";
    }
    hook("onHeaderRendered", row);
  }
  function startResize(ev, col) {
    ev.preventDefault();
    const x0 = ev.clientX;
    const w0 = columnWidth(col);
    const move = (e) => {
      state.widths[col] = Math.max(30, w0 + e.clientX - x0);
      renderHeader();
      render();
    };
    const up = () => { window.removeEventListener("mousemove", move); window.removeEventListener("mouseup", up); };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
  }

  // -- virtual scrolling --------------------------------------------------------
  // Up to MAX_SPACER pixels the rows scroll one to one; beyond that the
  // scrollbar position maps linearly onto the row positions, so a capture of
  // millions of events still scrolls from top to bottom. The viewport's
  // height is measured when it changes (a ResizeObserver), never while
  // rendering: a read of a layout property after the rows changed would make
  // the browser lay the page out again within the frame.
  const vp = () => $("viewport");
  function spacerHeight() { return Math.min(state.total * state.rowH, MAX_SPACER); }
  function scaled() { return state.total * state.rowH > MAX_SPACER; }
  function fullRows() { return Math.max(1, Math.floor(state.viewH / state.rowH)); }
  function firstRowAt(scrollTop) {
    if (!scaled()) return Math.floor(scrollTop / state.rowH);
    const maxScroll = spacerHeight() - state.viewH;
    const maxFirst = Math.max(0, state.total - fullRows());
    return maxScroll > 0 ? Math.min(maxFirst, Math.round(scrollTop / maxScroll * maxFirst)) : 0;
  }
  function firstRow() { return firstRowAt(vp().scrollTop); }
  function scrollToFirst(first) {
    const v = vp();
    if (!scaled()) { v.scrollTop = first * state.rowH; return; }
    const maxScroll = spacerHeight() - state.viewH;
    const maxFirst = Math.max(1, state.total - fullRows());
    v.scrollTop = first / maxFirst * maxScroll;
  }
  function ensureVisible(pos) {
    const first = firstRow();
    const n = fullRows();
    if (pos < first) scrollToFirst(pos);
    else if (pos >= first + n) scrollToFirst(pos - n + 1);
  }

  // The row elements on screen, reused from one render to the next: a
  // render only changes the texts and classes that differ.
  const pool = { key: "", slots: [] };
  function rowSlots(count) {
    const key = state.columns.join(",") + "|" + gridTemplate();
    const rows = $("rows");
    if (pool.key !== key) {
      pool.key = key;
      pool.slots = [];
      rows.replaceChildren();
    }
    const template = gridTemplate();
    while (pool.slots.length < count) {
      const row = el("div", { class: "row" });
      row.style.gridTemplateColumns = template;
      const cells = state.columns.map((c) => row.appendChild(el("div", { class: "cell", "data-col": c })));
      pool.slots.push({ row, cells, texts: cells.map(() => null), pos: -1, index: null, cls: "" });
      rows.append(row);
    }
    while (pool.slots.length > count) pool.slots.pop().row.remove();
    return pool.slots;
  }
  function setText(slot, j, text, title) {
    if (slot.texts[j] === text) return;
    slot.texts[j] = text;
    slot.cells[j].textContent = text;
    if (title) slot.cells[j].title = text; else slot.cells[j].removeAttribute("title");
  }
  function fillRow(slot, pos, page) {
    if (slot.pos !== pos) { slot.pos = pos; slot.row.dataset.pos = String(pos); }
    let cls = "row";
    let index = null;
    if (page) {
      const k = pos - page.start;
      const values = page.rows[k];
      index = page.index[k];
      if (page.highlight && page.highlight[k]) cls += " hl";
      state.columns.forEach((c, j) => setText(slot, j, cellText(c, values[j]), true));
    } else {
      cls += " loading";
      state.columns.forEach((c, j) => setText(slot, j, j === 0 ? "…" : "", false));
    }
    if (pos === state.selPos) cls += " sel";
    if (slot.index !== index) {
      slot.index = index;
      if (index === null) delete slot.row.dataset.index; else slot.row.dataset.index = String(index);
    }
    if (slot.cls !== cls) { slot.cls = cls; slot.row.className = cls; }
  }
  function currentPage(p) {
    const page = state.pages.get(p);
    return page && page.gen === state.gen ? page : null;
  }

  let spacerShown = -1;
  let headerLeft = 0;
  function render() {
    const v = vp();
    const scrollTop = v.scrollTop;      // read before anything on the page changes
    const scrollLeft = v.scrollLeft;
    const height = spacerHeight();
    if (height !== spacerShown) { spacerShown = height; $("spacer").style.height = height + "px"; }
    const first = firstRowAt(scrollTop);
    const n = Math.ceil(state.viewH / state.rowH) + 1;
    const shown = Math.max(0, Math.min(state.total, first + n) - first);
    $("rows").style.top = (scaled() ? scrollTop : first * state.rowH) + "px";
    const slots = rowSlots(shown);
    for (let k = 0; k < shown; k++) fillRow(slots[k], first + k, currentPage(Math.floor((first + k) / PAGE)));
    if (scrollLeft !== headerLeft) { headerLeft = scrollLeft; $("header").scrollLeft = scrollLeft; }
    if (shown) wantPages(first, first + shown - 1);
    updateStatus();
    hook("onRowsRendered", slots.slice(0, shown).map((s) => s.row));
  }

  // The pages on screen first, then the next and the previous one, so that
  // scrolling on finds its rows already there.
  function wantPages(firstPos, lastPos) {
    if (state.filtering) return;
    const lastPage = Math.floor(Math.max(0, state.total - 1) / PAGE);
    const a = Math.floor(firstPos / PAGE);
    const b = Math.floor(lastPos / PAGE);
    const wanted = [];
    for (let p = a; p <= b; p++) wanted.push(p);
    if (b + 1 <= lastPage) wanted.push(b + 1);
    if (a - 1 >= 0) wanted.push(a - 1);
    state.wanted = wanted.filter((p) => !currentPage(p));
    pumpPages();
  }
  function pumpPages() {
    let busy = 0;
    for (const key of state.pending) if (key.startsWith(state.gen + ":")) busy++;
    for (const p of state.wanted) {
      if (busy >= MAX_PAGE_REQUESTS) break;
      if (state.pending.has(state.gen + ":" + p) || currentPage(p)) continue;
      busy++;
      fetchPage(p);
    }
  }

  async function fetchPage(p) {
    const key = state.gen + ":" + p;
    if (state.pending.has(key)) return;
    state.pending.add(key);
    const gen = state.gen;
    try {
      const page = await pageRequest({ start: p * PAGE, count: PAGE, columns: state.columns.join(","),
        filter: filterParam(), highlight: highlightParam() }, state.abort && state.abort.signal);
      if (gen !== state.gen) return;
      page.gen = gen;
      state.pages.set(p, page);
      if (page.total !== state.total) state.total = page.total;
      trimPages(p);
      scheduleRender();
    } catch (e) {
      if (gen === state.gen && e.name !== "AbortError") message(e.message);
    } finally {
      state.pending.delete(key);
      if (gen === state.gen) pumpPages();
    }
  }
  function trimPages(near) {
    if (state.pages.size <= MAX_PAGES_KEPT) return;
    const far = [...state.pages.keys()].sort((a, b) => Math.abs(b - near) - Math.abs(a - near));
    for (const p of far.slice(0, state.pages.size - MAX_PAGES_KEPT)) state.pages.delete(p);
  }
  function scheduleRender() {
    if (renderQueued) return;
    renderQueued = true;
    markBusy();
    requestAnimationFrame(() => { renderQueued = false; render(); markBusy(); });
  }

  // While the server builds the capture's index, the status says how far
  // it is: filters answer faster once it is ready.
  function indexingText() {
    const ix = state.info && state.info.index;
    if (!ix || ix.state !== "building") return "";
    const pct = ix.total ? Math.floor(ix.done * 100 / ix.total) : 0;
    return `  ·  Indexing: ${pct}%`;
  }
  function watchIndexing() {
    const ix = state.info && state.info.index;
    if (!ix || ix.state !== "building") return;
    setTimeout(async () => {
      try {
        const info = await api("api/info");
        state.info.index = info.index;
      } catch (e) {
        state.info.index = { state: "unknown" };  // the server went away: stop asking
      }
      updateStatus();
      watchIndexing();
    }, 1000);
  }
  function statusText() {
    return filterStatusText() + indexingText();
  }
  function filterStatusText() {
    const n = state.info ? state.info.event_count : 0;
    if (state.filtering) {
      const p = state.progress;
      if (!p || p.state === "queued") return "Filtering: waiting for another filter to finish…";
      return `Filtering: ${p.scanned.toLocaleString()} of ${p.event_count.toLocaleString()} events scanned, ` +
        `${p.matches.toLocaleString()} matches`;
    }
    const pct = n ? Math.round(state.total * 100 / n) : 0;
    return (state.include.length || state.exclude.length)
      ? `Showing ${state.total.toLocaleString()} of ${n.toLocaleString()} events (${pct}%)`
      : `Showing all ${n.toLocaleString()} events`;
  }
  function updateStatus() {
    const text = statusText();
    const node = $("st-count");
    if (node.textContent !== text) node.textContent = text;
  }

  // The count of the current filter: at once without rules or when the
  // filter did not change (columns, highlighting), else from one request
  // that streams the scan's progress to the status bar until it ends.
  async function runFilter(gen, signal) {
    const filter = filterParam();
    if (!filter) return state.info.event_count;
    if (filter === state.doneFilter) return state.doneTotal;
    let total = null;
    await apiLines("api/filter", { filter }, signal, (line) => {
      if (gen !== state.gen) return;
      if (line.state === "done") total = line.total;
      else if (line.error) throw new Error(line.error);
      else { state.progress = line; updateStatus(); }
    });
    if (total === null) throw new Error("The filter stopped before it finished.");
    state.doneFilter = filter;
    state.doneTotal = total;
    return total;
  }

  // The question changed (filter, columns, highlighting): drop every page
  // and the requests of the previous question (its scan stops with them),
  // count the new filter's events, then ask for rows, keeping the selected
  // event in view when it still shows. Resolves to the server's message when
  // it refused the question, else "".
  async function requery() {
    state.gen++;
    if (state.abort) state.abort.abort();
    state.abort = new AbortController();
    const signal = state.abort.signal;
    state.pages.clear();
    state.pending.clear();
    hook("onRequery");
    state.wanted = [];
    saveView();
    renderRules();
    renderHeader();
    message("");
    const gen = state.gen;
    try {
      if (filterParam() && filterParam() !== state.doneFilter) {
        // No rows until the new filter's count is known: the old ones would
        // be another question's answer.
        state.filtering = true;
        state.progress = null;
        state.total = 0;
        render();
      }
      const total = await runFilter(gen, signal);
      if (gen !== state.gen) return "";
      state.filtering = false;
      state.total = total;
      const first = await pageRequest({ start: 0, count: PAGE, columns: state.columns.join(","),
        filter: filterParam(), highlight: highlightParam() }, signal);
      if (gen !== state.gen) return "";
      first.gen = gen;
      state.pages.set(0, first);
      state.total = first.total;
      if (state.selIndex >= 0) {
        const at = await locateRequest({ index: state.selIndex, filter: filterParam() }, signal);
        if (gen !== state.gen) return "";
        state.selPos = at.exact ? at.position : -1;
        if (!at.exact) state.selIndex = -1;
      } else {
        state.selPos = -1;
      }
      // The selected event stays in view; without one, a new question starts at the top.
      if (state.selPos < 0) vp().scrollTop = 0;
      render();
      if (state.selPos >= 0) centerOn(state.selPos);
      return "";
    } catch (e) {
      if (gen !== state.gen || e.name === "AbortError") return "";
      state.filtering = false;
      message(e.message);
      state.total = 0;
      render();
      return e.message;
    }
  }
  function centerOn(pos) {
    scrollToFirst(Math.max(0, pos - Math.floor(fullRows() / 2)));
    render();
  }

  // -- selection and keys ---------------------------------------------------
  function select(pos, reveal) {
    if (state.total === 0) return;
    pos = Math.max(0, Math.min(state.total - 1, pos));
    state.selPos = pos;
    const page = state.pages.get(Math.floor(pos / PAGE));
    state.selIndex = page && page.gen === state.gen ? page.index[pos - page.start] : -1;
    if (reveal !== false) ensureVisible(pos);
    render();
    if (state.selIndex < 0) {
      // The row's page is still on its way: take the index when it lands.
      const p = Math.floor(pos / PAGE);
      const gen = state.gen;
      pageRequest({ start: pos, count: 1, columns: "pid", filter: filterParam() },
        state.abort && state.abort.signal).then((r) => {
        if (gen === state.gen && state.selPos === pos && r.index.length) { state.selIndex = r.index[0]; afterSelect(); }
      }, () => {});
      fetchPage(p);
    } else {
      afterSelect();
    }
  }
  function afterSelect() {
    // Holding an arrow key selects many rows a second; the address follows
    // once the selection rests (browsers throttle rapid history updates).
    clearTimeout(saveTimer);
    saveTimer = setTimeout(() => { saveTimer = 0; saveView(); markBusy(); }, 250);
    markBusy();
    if (!$("props").hidden) showProps();
  }

  function onGridKey(ev) {
    const n = fullRows();
    const at = state.selPos < 0 ? firstRow() - 1 : state.selPos;
    const moves = { ArrowDown: at + 1, ArrowUp: at - 1, PageDown: at + n, PageUp: at - n,
      Home: 0, End: state.total - 1 };
    if (ev.key in moves) {
      ev.preventDefault();
      select(moves[ev.key]);
    } else if (ev.key === "Enter") {
      ev.preventDefault();
      openProps();
    }
  }
  function onGlobalKey(ev) {
    if (hook("onKey", ev)) return;
    if ((ev.ctrlKey || ev.metaKey) && ev.key.toLowerCase() === "f") {
      ev.preventDefault();
      openFind();
    } else if (ev.key === "F3") {
      ev.preventDefault();
      findNext(ev.shiftKey);
    } else if (ev.key === "Escape") {
      for (const d of document.querySelectorAll(".dialog")) d.hidden = true;
      closeMenu();
      if (!$("findbar").hidden) closeFind();
    }
  }

  // -- filter rules -----------------------------------------------------------
  function ruleText(r) {
    return `${state.titles[r[0]] || r[0]} ${r[1]} ${r[2]}`;
  }
  function renderRules() {
    const chips = [];
    for (const [kind, list] of [["include", state.include], ["exclude", state.exclude], ["highlight", state.highlight]]) {
      list.forEach((r, i) => {
        const remove = el("button", { type: "button", title: "Remove this rule", text: "×" });
        remove.addEventListener("click", () => { list.splice(i, 1); requery(); });
        const label = kind === "include" ? "Include" : kind === "exclude" ? "Exclude" : "Highlight";
        chips.push(el("span", { class: "chip " + kind, "data-kind": kind }, `${ruleText(r)} → ${label}`, remove));
      });
    }
    $("rules").replaceChildren(...chips);
    hook("onRulesRendered", $("rules"));
  }
  async function addRule(kind, rule) {
    const list = state[kind];
    if (list.some((r) => r[0] === rule[0] && r[1] === rule[1] && String(r[2]) === String(rule[2]))) return;
    list.push(rule);
    const refused = await requery();
    if (refused && list.includes(rule)) {
      // The server says why (a value that is not a number, a relation the
      // field does not take): keep the message, drop the rule, show the rest.
      list.splice(list.indexOf(rule), 1);
      await requery();
      message(refused);
    }
  }

  // Filter files of the capturing tool: loading one replaces the filter (as
  // its Load Filter does); a .PMC's highlighting and columns come with it.
  async function loadFilterFile(file) {
    let loaded;
    try {
      loaded = await upload("api/rules/load", { name: file.name }, await file.arrayBuffer());
    } catch (e) { message(e.message); return; }
    state.include = loaded.include;
    state.exclude = loaded.exclude;
    if (loaded.highlight.length) state.highlight = loaded.highlight;
    if (loaded.columns && loaded.columns.length) state.columns = loaded.columns;
    const refused = await requery();
    const n = loaded.include.length + loaded.exclude.length;
    const parts = [`Loaded ${n} rule${n === 1 ? "" : "s"}` +
      (loaded.highlight.length ? ` and ${loaded.highlight.length} highlighting` : "") + ` from ${file.name}.`];
    if (loaded.skipped.length) parts.push(`Not applied: ${loaded.skipped.join("; ")}.`);
    if (refused) parts.push(refused);
    message(parts.join(" "));
  }
  async function saveFilterFile() {
    if (!state.include.length && !state.exclude.length) { message("There are no include or exclude rules to save."); return; }
    try {
      await download("api/rules/save", { filter: filterParam() }, "filter.PMF");
      message("Saved the include and exclude rules as filter.PMF.");
    } catch (e) { message(e.message); }
  }

  // Right-click on a cell: Include, Exclude or Highlight its value, as in the
  // capturing tool's own table.
  function rawValue(pos, col) {
    const page = state.pages.get(Math.floor(pos / PAGE));
    if (!page || page.gen !== state.gen) return undefined;
    return page.rows[pos - page.start][state.columns.indexOf(col)];
  }
  function closeMenu() { $("cellmenu").hidden = true; }
  function openMenu(ev) {
    const cell = ev.target.closest(".cell");
    const row = ev.target.closest(".row");
    if (!cell || !row || row.classList.contains("loading")) return;
    ev.preventDefault();
    const col = cell.dataset.col;
    const pos = Number(row.dataset.pos);
    select(pos, false);
    const value = rawValue(pos, col);
    const field = col === "time_of_day" ? "timestamp" : col;
    const items = [];
    if (state.info.filter_fields.includes(field) && value !== null && value !== undefined && typeof value !== "object") {
      const shown = field === "timestamp" ? String(value) : cellText(col, value);
      const rule = [field, "is", field === "is_64_bit" || typeof value === "boolean" ? String(value) : shown];
      for (const [kind, label] of [["include", "Include"], ["exclude", "Exclude"], ["highlight", "Highlight"]]) {
        const item = el("button", { type: "button", "data-action": kind, text: `${label} '${shown}'` });
        item.addEventListener("click", () => { closeMenu(); addRule(kind, rule.slice()); });
        items.push(item);
      }
    }
    const copy = el("button", { type: "button", "data-action": "copy", text: "Copy" });
    copy.addEventListener("click", () => {
      closeMenu();
      if (navigator.clipboard) navigator.clipboard.writeText(cell.textContent).catch(() => {});
    });
    items.push(copy);
    hook("menuItems", items, { pos, col, field, value, cell, index: state.selIndex });
    const props = el("button", { type: "button", "data-action": "properties", text: "Properties…" });
    props.addEventListener("click", () => { closeMenu(); openProps(); });
    items.push(props);
    const menu = $("cellmenu");
    menu.replaceChildren(...items);
    menu.hidden = false;
    menu.style.left = Math.min(ev.clientX, window.innerWidth - menu.offsetWidth - 4) + "px";
    menu.style.top = Math.min(ev.clientY, window.innerHeight - menu.offsetHeight - 4) + "px";
  }

  // -- properties -------------------------------------------------------------
  function openProps() {
    $("props").hidden = false;
    state.propsFor = -1;
    showProps();
    scheduleRender();
  }
  async function showProps() {
    const body = $("props-body");
    if (state.selIndex < 0) { body.replaceChildren(el("p", { text: "Select an event." })); return; }
    const index = state.selIndex;
    let data;
    try { data = await api("api/event/" + index); } catch (e) { body.replaceChildren(el("p", { text: e.message })); return; }
    if (index !== state.selIndex) return;
    state.propsFor = index;
    const ev = data.event;
    const kv = (pairs) => {
      const t = el("table", { class: "kv" });
      for (const [k, v] of pairs) t.append(el("tr", {}, el("th", { text: k }), el("td", { text: v })));
      return t;
    };
    const title = (name) => state.titles[name] || name;
    let content;
    if (state.propsTab === "event") {
      const fields = ["timestamp", "event_index", "event_class", "operation", "category", "result", "path",
        "duration", "tid"];
      content = [kv(fields.map((f) => [title(f), cellText(f, ev[f])]))];
      content.push(el("h4", { text: "Detail" }));
      const detail = ev.detail && typeof ev.detail === "object" ? Object.entries(ev.detail) : [];
      content.push(detail.length ? kv(detail.map(([k, v]) => [k, String(v)])) : el("p", { text: "(none)" }));
    } else if (state.propsTab === "process") {
      const fields = ["process_name", "pid", "parent_pid", "image_path", "command_line", "user", "integrity",
        "session", "authentication_id", "virtualized", "is_64_bit", "company", "version", "description", "process_index"];
      content = [kv(fields.map((f) => [title(f), cellText(f, ev[f])]))];
      content.push(el("h4", { text: `Modules (${data.modules.length})` }));
      const t = el("table", { class: "list" });
      t.append(el("tr", {}, ...["Module", "Address", "Size", "Path", "Company", "Version"].map((h) => el("th", { text: h }))));
      for (const m of data.modules) {
        const name = (m.path || "").split("\\").pop();
        t.append(el("tr", {}, el("td", { text: name }), el("td", { text: hex(m.base_address) }),
          el("td", { text: hex(m.size) }), el("td", { text: m.path }), el("td", { text: m.company }),
          el("td", { text: m.version })));
      }
      content.push(t);
    } else {
      const t = el("table", { class: "list" });
      t.append(el("tr", {}, ...["Frame", "Module", "Location", "Address", "Path"].map((h) => el("th", { text: h }))));
      data.stack.forEach((f, i) => t.append(el("tr", {}, el("td", { class: "num", text: String(i) }),
        el("td", { text: f.module || "" }), el("td", { text: f.text || "" }), el("td", { text: hex(f.address) }),
        el("td", { text: f.module_path || "" }))));
      content = [data.stack.length ? t : el("p", { text: "This event has no stack." })];
    }
    body.replaceChildren(...content);
  }

  // -- process tree ---------------------------------------------------------
  async function openTree() {
    $("dlg-tree").hidden = false;
    if (!state.tree) {
      try {
        state.tree = (await api("api/processes")).processes;
      } catch (e) { $("tree-body").replaceChildren(el("p", { text: e.message })); return; }
      // Collapsed below the first level, as the tree opens in the capturing tool.
      for (const p of state.tree) if (p.children) state.collapsed.add(p.process_index);
    }
    renderTree();
  }
  function renderTree() {
    const rows = [el("div", { class: "tree-row tree-head" }, el("span", { text: "Process" }),
      el("span", { text: "PID" }), el("span", { text: "Command Line" }))];
    const hiddenBelow = [];   // depth at which an ancestor is collapsed
    for (const p of state.tree) {
      while (hiddenBelow.length && hiddenBelow[hiddenBelow.length - 1] >= p.depth) hiddenBelow.pop();
      if (hiddenBelow.length) continue;
      const closed = state.collapsed.has(p.process_index);
      const twisty = el("span", { class: "twisty", text: p.children ? (closed ? "▸" : "▾") : "" });
      if (p.children) {
        twisty.addEventListener("click", () => {
          if (closed) state.collapsed.delete(p.process_index); else state.collapsed.add(p.process_index);
          renderTree();
        });
      }
      const name = el("span", { class: "tree-name" }, twisty, el("span", { class: "tree-label", text: p.process_name }));
      name.style.paddingLeft = p.depth * 16 + "px";
      const row = el("div", { class: "tree-row", "data-pid": String(p.pid), "data-depth": String(p.depth),
        "data-process-index": String(p.process_index),
        title: `${p.image_path}\n${p.user}  ${p.integrity}\nstarted ${p.start_time}` },
      name, el("span", { text: String(p.pid) }), el("span", { class: "tree-cmd", text: p.command_line }));
      row.addEventListener("dblclick", () => { $("dlg-tree").hidden = true; addRule("include", ["pid", "is", String(p.pid)]); });
      rows.push(row);
      if (closed) hiddenBelow.push(p.depth);
    }
    $("tree-body").replaceChildren(...rows);
    hook("onTreeRendered", $("tree-body"), state.tree);
  }

  // -- count occurrences ------------------------------------------------------
  function openCount() {
    $("dlg-count").hidden = false;
    const sel = $("count-field");
    if (!sel.options.length) {
      for (const f of state.info.filter_fields) sel.append(el("option", { value: f, text: state.titles[f] || f }));
      sel.value = "process_name";
    }
  }
  async function runCount() {
    const field = $("count-field").value;
    $("count-status").textContent = "Counting…";
    $("count-body").replaceChildren();
    let data;
    try { data = await api("api/count", { field, filter: filterParam() }); } catch (e) {
      $("count-status").textContent = e.message;
      return;
    }
    $("count-status").textContent = `${data.distinct.toLocaleString()} distinct values in ${data.total.toLocaleString()} events` +
      (data.rows.length < data.distinct ? ` (the ${data.rows.length} most frequent shown)` : "") +
      ". Double-click a value to include it in the filter.";
    const t = el("table", { class: "list" });
    t.append(el("tr", {}, el("th", { text: state.titles[field] || field }), el("th", { text: "Count" })));
    for (const [value, n] of data.rows) {
      const tr = el("tr", { class: "pick" }, el("td", { text: cellText(field, value) }),
        el("td", { class: "num", text: n.toLocaleString() }));
      tr.addEventListener("dblclick", () => { $("dlg-count").hidden = true; addRule("include", [field, "is", String(value)]); });
      t.append(tr);
    }
    $("count-body").replaceChildren(t);
  }

  // -- behaviour report ---------------------------------------------------------
  // Every text comes from the capture: it goes into the page as text nodes only.
  function reportLines(p) {
    const when = (i) => ` (first ${i.first_time}, ${i.count}×)`;
    const out = [];
    if (p.started.length) out.push(["Started", p.started.map((s) => `${s.image_path} (pid ${s.pid}): ${s.command_line || ""}` + when(s))]);
    for (const [name, items] of Object.entries(p.files)) {
      if (items.length) out.push([`Files ${name}`, items.map((i) => (name === "renamed" ? `${i.from} → ${i.to}` : i.path) + when(i))]);
    }
    for (const [name, items] of Object.entries(p.registry)) {
      if (items.length) out.push([`Registry ${name}`, items.map((i) => (name === "set" ? `${i.path} = ${i.type || ""} ${i.data ?? ""}` : i.path) + when(i))]);
    }
    if (p.network.length) out.push(["Network", p.network.map((n) => `${n.operation} ${n.endpoint}, ${n.bytes} bytes` + when(n))]);
    if (p.images.length) out.push(["Images loaded", p.images.map((i) => i.path + when(i))]);
    return out;
  }
  async function openReport() {
    $("dlg-report").hidden = false;
    $("report-status").textContent = "Reporting…";
    $("report-body").replaceChildren();
    let data;
    try { data = await api("api/report", { filter: filterParam() }); } catch (e) {
      $("report-status").textContent = e.message;
      return;
    }
    const active = data.processes.filter((p) => reportLines(p).length);
    $("report-status").textContent = `${active.length} of ${data.processes.length} processes with activity in the filtered events; ` +
      `${data.cross_references.length} cross references.` + (data.damaged_events ? ` ${data.damaged_events} damaged events left out.` : "");
    const parts = [];
    if (data.cross_references.length) {
      const t = el("table", { class: "list" });
      t.append(el("tr", {}, ...["Path", "Writer", "First write", "User", "Use", "First use", ""].map((h) => el("th", { text: h }))));
      for (const x of data.cross_references) {
        t.append(el("tr", { class: x.elevation ? "elevation" : "" },
          el("td", { text: x.path }), el("td", { text: `${x.writer} (${x.writer_pid}, ${x.writer_integrity})` }),
          el("td", { text: x.first_write }), el("td", { text: `${x.user} (${x.user_pid}, ${x.user_integrity})` }),
          el("td", { text: x.use }), el("td", { text: x.first_use }), el("td", { text: x.elevation ? "elevation" : "" })));
      }
      parts.push(el("details", { open: "" }, el("summary", { text: "Cross references" }), t));
    }
    for (const p of active) {
      const head = p.pid === null ? `process index ${p.process_index}` : `${p.process_name} (${p.pid})`;
      const box = el("details", { class: "report-process" }, el("summary", { text: head }),
        el("div", { class: "dialog-note", text: [p.image_path, p.command_line, p.user, p.integrity].filter(Boolean).join("  ·  ") }));
      for (const [heading, lines] of reportLines(p)) {
        box.append(el("details", {}, el("summary", { text: `${heading} (${lines.length})` }),
          el("ul", {}, ...lines.map((line) => el("li", { text: line })))));
      }
      parts.push(box);
    }
    $("report-body").replaceChildren(...parts);
  }

  // -- columns ------------------------------------------------------------------
  function openColumns() {
    const list = $("columns-list");
    list.replaceChildren(...state.info.columns.map((c) => el("label", {},
      Object.assign(el("input", { type: "checkbox", value: c.name }), { checked: state.columns.includes(c.name) }),
      " " + c.title)));
    $("dlg-columns").hidden = false;
  }
  function applyColumns() {
    const chosen = [...$("columns-list").querySelectorAll("input:checked")].map((i) => i.value);
    if (!chosen.length) { message("Choose at least one column."); return; }
    // Columns already shown keep their place; new ones go to the end.
    state.columns = state.columns.filter((c) => chosen.includes(c)).concat(chosen.filter((c) => !state.columns.includes(c)));
    $("dlg-columns").hidden = true;
    requery();
  }

  // -- find and jump ------------------------------------------------------------
  function openFind() {
    $("findbar").hidden = false;
    $("find-text").focus();
    $("find-text").select();
  }
  function closeFind() { $("findbar").hidden = true; $("grid").focus(); }
  async function findNext(up) {
    const text = $("find-text").value;
    if (!text) { openFind(); return; }
    $("find-status").textContent = "Searching…";
    try {
      let r = await api("api/find", { text, after: state.selPos, direction: up ? "up" : "down", filter: filterParam() });
      if (r.position === null) { $("find-status").textContent = "Not found"; return; }
      if (state.sort) r = await locateRequest({ index: r.index, filter: filterParam() });
      $("find-status").textContent = "";
      state.selIndex = r.index;
      select(r.position);
    } catch (e) { $("find-status").textContent = e.message; }
  }
  async function jump() {
    const time = $("jump-time").value.trim();
    const index = $("jump-index").value.trim();
    if (!time && !index) return;
    try {
      const r = await locateRequest(time ? { time, filter: filterParam() } : { index, filter: filterParam() });
      if (r.position === null) { message("No event at or after that point in this view."); return; }
      message(r.exact ? "" : "That event is filtered out; showing the next one.");
      centerOn(r.position);
      select(r.position, false);
      $("grid").focus();
    } catch (e) { message(e.message); }
  }

  function applyView(view) {
    const known = new Set(state.info.columns.map((c) => c.name));
    // Each column once: the server refuses a column named twice.
    const columns = Array.isArray(view.columns) ? [...new Set(view.columns.filter((c) => known.has(c)))] : [];
    state.columns = columns.length ? columns : state.info.default_columns.slice();
    for (const kind of ["include", "exclude", "highlight"]) {
      state[kind] = Array.isArray(view[kind]) ? view[kind].filter(isRule) : [];
    }
    // Said once the view is shown (a new question clears the message).
    const most = state.info.highlight_limit;
    let notice = "";
    if (state.highlight.length > most) {
      notice = `The view holds ${state.highlight.length} highlighting rules; the first ${most} are applied.`;
      state.highlight = state.highlight.slice(0, most);
    }
    state.selIndex = Number.isInteger(view.event) ? view.event : -1;
    hook("applyView", view);
    return notice;
  }

  // -- start ----------------------------------------------------------------------
  async function start() {
    try { state.info = await api("api/info"); } catch (e) { message(e.message); return; }
    const info = state.info;
    for (const c of info.columns) state.titles[c.name] = c.title;
    hook("onInfo", info);
    watchIndexing();
    document.title = `${info.name} - quarvex view`;
    $("st-file").textContent = `${info.name}  ·  ${info.system["Computer Name"] || ""}  ·  times at ${info.time_zone}`;
    for (const f of info.filter_fields) $("f-field").append(el("option", { value: f, text: state.titles[f] || f }));
    for (const r of info.relations) $("f-rel").append(el("option", { value: r, text: r }));
    $("f-field").value = "process_name";

    const notice = applyView(loadView());

    const probe = el("div", { class: "row" }, el("div", { class: "cell", text: "x" }));
    $("rows").append(probe);
    state.rowH = probe.getBoundingClientRect().height || 20;
    probe.remove();
    state.viewH = vp().clientHeight;
    // Rows narrower than the columns' sum never happen; wider ones fill the view.
    $("rows").style.minWidth = "100%";
    new ResizeObserver(() => {
      const h = vp().clientHeight;
      if (h !== state.viewH) { state.viewH = h; scheduleRender(); }
    }).observe(vp());

    $("filterbar").addEventListener("submit", (ev) => {
      ev.preventDefault();
      const value = $("f-value").value;
      if (value === "") { message("Type a value for the rule."); return; }
      addRule($("f-action").value, [$("f-field").value, $("f-rel").value, value]);
    });
    $("f-reset").addEventListener("click", () => { state.include = []; state.exclude = []; state.highlight = []; requery(); });
    $("f-load").addEventListener("click", () => $("f-file").click());
    $("f-file").addEventListener("change", () => {
      const file = $("f-file").files[0];
      $("f-file").value = "";
      if (file) loadFilterFile(file);
    });
    $("f-save").addEventListener("click", saveFilterFile);
    $("btn-columns").addEventListener("click", openColumns);
    $("columns-ok").addEventListener("click", applyColumns);
    $("columns-cancel").addEventListener("click", () => { $("dlg-columns").hidden = true; });
    $("btn-count").addEventListener("click", openCount);
    $("count-go").addEventListener("click", runCount);
    $("btn-tree").addEventListener("click", openTree);
    $("btn-report").addEventListener("click", openReport);
    $("tree-expand").addEventListener("click", () => { state.collapsed.clear(); renderTree(); });
    $("tree-collapse").addEventListener("click", () => {
      for (const p of state.tree || []) if (p.children) state.collapsed.add(p.process_index);
      renderTree();
    });
    for (const b of document.querySelectorAll(".dlg-close")) b.addEventListener("click", () => { b.closest(".dialog").hidden = true; });
    $("btn-props").addEventListener("click", openProps);
    $("props-close").addEventListener("click", () => { $("props").hidden = true; scheduleRender(); });
    for (const tab of document.querySelectorAll("#props-tabs .tab")) {
      tab.addEventListener("click", () => {
        state.propsTab = tab.dataset.tab;
        for (const t of document.querySelectorAll("#props-tabs .tab")) t.classList.toggle("active", t === tab);
        showProps();
      });
    }
    $("btn-find").addEventListener("click", openFind);
    $("find-next").addEventListener("click", () => findNext(false));
    $("find-prev").addEventListener("click", () => findNext(true));
    $("find-close").addEventListener("click", closeFind);
    $("find-text").addEventListener("keydown", (ev) => {
      if (ev.key === "Enter") { ev.preventDefault(); findNext(ev.shiftKey); }
    });
    $("jumpbar").addEventListener("submit", (ev) => { ev.preventDefault(); jump(); });
    $("jump-time").addEventListener("input", () => { if ($("jump-time").value) $("jump-index").value = ""; });
    $("jump-index").addEventListener("input", () => { if ($("jump-index").value) $("jump-time").value = ""; });

    // A view pasted into the address of an open page.
    window.addEventListener("hashchange", async () => {
      const said = applyView(loadView());
      if (!(await requery()) && said) message(said);
    });
    vp().addEventListener("scroll", scheduleRender);
    $("grid").addEventListener("keydown", onGridKey);
    window.addEventListener("keydown", onGlobalKey);
    $("rows").addEventListener("mousedown", (ev) => {
      const row = ev.target.closest(".row");
      if (row) { select(Number(row.dataset.pos), false); $("grid").focus(); }
    });
    $("rows").addEventListener("dblclick", (ev) => { if (ev.target.closest(".row")) openProps(); });
    $("rows").addEventListener("contextmenu", openMenu);
    window.addEventListener("mousedown", (ev) => { if (!ev.target.closest("#cellmenu")) closeMenu(); });

    if (!(await requery()) && notice) message(notice);
    $("grid").focus();
    hook("onReady");
    document.body.dataset.ready = "1";
  }

  // What the tools may use. Their scripts come after this one and register
  // their hooks as they run; the page starts once every script has run
  // (DOMContentLoaded follows the deferred scripts), so no hook is missed.
  window.QuarvexApp = {
    state, hooks, PAGE, $, el, api, download, upload, markBusy, message, cellText, filterParam, highlightParam,
    pageRequest, locateRequest, requery, addRule, select, centerOn, render, renderHeader, scheduleRender,
    renderRules, saveView, openProps,
    on(name, fn) { (hooks[name] = hooks[name] || []).push(fn); },
    busy(delta) { inflight += delta; markBusy(); },
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
