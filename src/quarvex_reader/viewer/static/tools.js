// quarvex view: the analyst's tools on top of the event table (app.js):
// sorting and reordering columns, widths fitted to the rows, coloured
// results, the rules dialog (on/off, edit, load, save), more right-click
// actions (any cell, Detail included; events before/after), bookmarks,
// Ctrl+C, the export dialog, the summaries as views, and process lifetimes
// in the tree. Every text from the capture goes into the page as text.
"use strict";

(() => {
  const A = window.QuarvexApp;
  if (!A) return;
  const { state, $, el } = A;
  const token = new URLSearchParams(location.search).get("token") || "";

  const tools = {
    bookmarks: [],       // event indices, ascending
    disabled: [],        // [{kind, rule}]: rules turned off, kept for later
    anchor: -1,          // where a Shift+click or Shift+arrow range starts
    range: null,         // [first, last] positions of a multi-row selection
    fittedFor: "",       // the column list the widths were last fitted to
    fitted: {},          // column -> the width fitting gave it (a user's resize differs)
    editing: null,       // {kind, rule} being edited in the filter bar
    summaryKind: "file",
    summarySort: null,
    lifetimes: null,
  };
  window.QuarvexTools = tools;

  const MAX_COPY = 1000;
  const FORMATS = [
    ["procmon-csv", "CSV as the capturing tool writes it (the columns shown)", ".CSV"],
    ["csv", "CSV with the reader's field names (the columns shown)", ".csv"],
    ["jsonl", "JSON Lines (the columns shown)", ".jsonl"],
    ["parquet", "Parquet (the columns shown; needs pyarrow on the server)", ".parquet"],
    ["pml", "A capture of just these events (opens in the capturing tool; event order)", ".PML"],
    ["timeline-jsonl", "Timeline JSON Lines (for timeline tools)", ".timeline.jsonl"],
    ["sysmon-jsonl", "Sysmon-style JSON Lines (event order)", ".sysmon.jsonl"],
  ];
  const KIND_LABEL = { include: "Include", exclude: "Exclude", highlight: "Highlight" };

  // -- small helpers ---------------------------------------------------------
  const sameRule = (a, b) => a[0] === b[0] && a[1] === b[1] && String(a[2]) === String(b[2]);
  const title = (name) => state.titles[name] || name;
  function displayName(field) {
    return field.split("_").map((w) => (w === "id" ? "ID" : w.charAt(0).toUpperCase() + w.slice(1))).join(" ");
  }
  // A reader's time text ("2023-11-14T22:13:20.1234567", the log's zone) as
  // milliseconds on one scale (read as UTC: only differences matter here).
  function stampMs(text) {
    const m = typeof text === "string" && text.match(/^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d+))?/);
    if (!m) return null;
    const frac = Number("0." + (m[7] || "0")) * 1000;
    return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]) + frac;
  }
  function clockText(text) {
    return typeof text === "string" && text.length > 19 ? text.slice(11, 23) : String(text || "");
  }
  async function fetchText(path, params) {
    const url = new URL(path, location.origin);
    for (const [k, v] of Object.entries(params)) if (v !== "" && v !== undefined && v !== null) url.searchParams.set(k, v);
    A.busy(1);
    try {
      const res = await fetch(url, { headers: { "X-Quarvex-Token": token }, credentials: "same-origin" });
      const text = await res.text();
      if (!res.ok) {
        let why = res.statusText;
        try { why = JSON.parse(text).error || why; } catch (e) { /* not JSON: keep the status */ }
        throw new Error(why);
      }
      return text;
    } finally { A.busy(-1); }
  }

  // -- labels from display names ------------------------------------------------
  A.on("onInfo", () => {
    for (const f of ["process_index", "stacktrace", "detail_text", "event_index"]) {
      if (!state.titles[f]) state.titles[f] = f === "stacktrace" ? "Stack" : displayName(f);
    }
  });

  // -- the view in the address: sort, bookmarks, rules turned off --------------------
  A.on("saveView", (view) => {
    if (state.sort) view.sort = state.sort;
    if (tools.bookmarks.length) view.bookmarks = tools.bookmarks;
    if (tools.disabled.length) view.off = tools.disabled.map((d) => [d.kind, d.rule]);
  });
  A.on("applyView", (view) => {
    const known = new Set((state.info ? state.info.columns : []).map((c) => c.name));
    state.sort = Array.isArray(view.sort) && known.has(view.sort[0]) && ["asc", "desc"].includes(view.sort[1])
      ? [view.sort[0], view.sort[1]] : null;
    tools.bookmarks = Array.isArray(view.bookmarks)
      ? [...new Set(view.bookmarks.filter(Number.isInteger))].sort((a, b) => a - b) : [];
    tools.disabled = Array.isArray(view.off)
      ? view.off.filter((d) => Array.isArray(d) && KIND_LABEL[d[0]] && Array.isArray(d[1]) && d[1].length === 3)
        .map((d) => ({ kind: d[0], rule: d[1] })) : [];
    tools.range = null;
  });

  // -- column header: sort (click), reorder (drag) ----------------------------------------
  A.on("onHeaderRendered", (row) => {
    for (const cell of row.querySelectorAll(".cell")) {
      const col = cell.dataset.col;
      cell.draggable = true;
      cell.tabIndex = 0;
      cell.title = `${title(col)}: click to sort, drag to move`;
      if (state.sort && state.sort[0] === col) {
        cell.classList.add("sorted");
        cell.setAttribute("aria-sort", state.sort[1] === "asc" ? "ascending" : "descending");
        cell.insertBefore(el("span", { class: "sort-mark", text: state.sort[1] === "asc" ? "▲" : "▼" }), cell.lastChild);
      }
    }
  });
  function cycleSort(col) {
    // Ascending, descending, then back to event order, as a column header does.
    if (!state.sort || state.sort[0] !== col) state.sort = [col, "asc"];
    else if (state.sort[1] === "asc") state.sort = [col, "desc"];
    else state.sort = null;
    A.requery();
  }
  function moveColumn(col, before) {
    if (col === before) return;
    const cols = state.columns.filter((c) => c !== col);
    const at = before === null ? cols.length : cols.indexOf(before);
    cols.splice(at < 0 ? cols.length : at, 0, col);
    state.columns = cols;
    A.requery();
  }
  function headerCell(ev) {
    const cell = ev.target.closest("#header .cell");
    return cell && !ev.target.closest(".resizer") ? cell : null;
  }

  // -- auto-fit widths, result colours, bookmarks and ranges on the rows ----------------------
  let measure = null;
  const LONG_TEXT = new Set(["path", "detail", "command_line", "image_path", "description"]);
  function fitWidths(rows) {
    const ready = rows.filter((r) => !r.classList.contains("loading"));
    if (!ready.length) return false;
    const sample = ready[0].querySelector(".cell");
    if (!sample) return false;
    measure = measure || document.createElement("canvas").getContext("2d");
    const style = getComputedStyle(sample);
    const headStyle = getComputedStyle($("header").querySelector(".cell") || sample);
    const pad = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight) + 4;
    const widths = {};
    state.columns.forEach((c, j) => {
      measure.font = `${headStyle.fontWeight} ${headStyle.fontSize} ${headStyle.fontFamily}`;
      let w = measure.measureText(title(c)).width + pad + 22;  // and room for the sort mark
      measure.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      for (const r of ready) {
        const cell = r.children[j];
        if (cell) w = Math.max(w, measure.measureText(cell.textContent).width + pad);
      }
      widths[c] = Math.ceil(Math.min(Math.max(w, 44), c === "detail" || c === "path" || c === "command_line" ? 900 : 420));
    });
    // Space left over goes to the Detail (or Path) column, so nothing is cut
    // while the screen stays empty; when the rows are wider than the table
    // (a narrow window, the properties panel open), the long text columns
    // give way, so that every column stays on screen.
    const room = $("viewport").clientWidth - Object.values(widths).reduce((a, b) => a + b, 0) - 2;
    const last = ["detail", "path", "command_line"].find((c) => state.columns.includes(c));
    if (room > 0 && last) widths[last] += room;
    let over = -room;
    for (const floor of [160, 90]) {
      const flexible = state.columns.filter((c) => LONG_TEXT.has(c) && widths[c] > floor);
      if (over <= 0 || !flexible.length) break;
      const spare = flexible.reduce((a, c) => a + widths[c] - floor, 0);
      const cut = Math.min(over, spare);
      for (const c of flexible) widths[c] = Math.floor(widths[c] - cut * (widths[c] - floor) / spare);
      over -= cut;
    }
    for (const c of state.columns) {
      // A width the user dragged stays.
      if (state.widths[c] === undefined || state.widths[c] === tools.fitted[c]) {
        state.widths[c] = widths[c];
        tools.fitted[c] = widths[c];
      }
    }
    return true;
  }
  const ERROR_RESULTS = /DENIED|NOT FOUND|INVALID|FAILED|ERROR|VIOLATION|SHARING|NOT SUPPORTED|CANNOT|UNSUCCESSFUL|DISCONNECTED|REFUSED|TIMEOUT|INSUFFICIENT/;
  function resultClass(text) {
    if (!text || text === "SUCCESS") return "";
    if (ERROR_RESULTS.test(text)) return "res-err";
    return "res-warn";  // BUFFER OVERFLOW, NO MORE FILES, REPARSE and the like: told, not failed
  }
  A.on("onRowsRendered", (rows) => {
    const key = state.columns.join(",");
    if (tools.fittedFor !== key && fitWidths(rows)) {
      tools.fittedFor = key;
      A.renderHeader();
      A.render();   // again, at the fitted widths (this hook then finds the key fitted)
      return;
    }
    const [lo, hi] = tools.range || [-1, -2];
    const marks = new Set(tools.bookmarks);
    // Row elements are reused from one render to the next: every mark is
    // set or cleared here, never only added, or it would stay on the row's
    // next event.
    for (const r of rows) {
      const pos = Number(r.dataset.pos);
      const inRange = pos >= lo && pos <= hi;
      r.classList.toggle("range", inRange);
      if (inRange) r.classList.add("sel");
      else if (pos !== state.selPos) r.classList.remove("sel");
      r.classList.toggle("bm", r.dataset.index !== undefined && marks.has(Number(r.dataset.index)));
      const res = r.querySelector(".cell[data-col='result']");
      if (res) {
        const cls = resultClass(res.textContent);
        res.classList.toggle("res-err", cls === "res-err");
        res.classList.toggle("res-warn", cls === "res-warn");
      }
    }
  });
  A.on("onRequery", () => { tools.range = null; });

  // -- right-click: any cell, and events before/after --------------------------------------
  function addRules(kind, rules) {
    const list = state[kind];
    for (const r of rules) if (!list.some((x) => sameRule(x, r))) list.push(r);
    return A.requery();
  }
  A.on("menuItems", (items, at) => {
    const copyAt = items.findIndex((b) => b.dataset.action === "copy");
    const extra = [];
    const hasRule = items.some((b) => b.dataset.action === "include");
    if (!hasRule && at.index >= 0 && at.col) {
      // Detail and the other cells whose value the page holds as a structure:
      // the server says the exact text a rule on that column compares.
      const shown = at.cell.textContent;
      const short = shown.length > 48 ? shown.slice(0, 47) + "…" : shown;
      for (const kind of ["include", "exclude", "highlight"]) {
        const item = el("button", { type: "button", "data-action": kind, text: `${KIND_LABEL[kind]} '${short}'` });
        item.addEventListener("click", async () => {
          $("cellmenu").hidden = true;
          try {
            const answer = await A.api("api/cell", { index: at.index, column: at.col });
            await A.addRule(kind, answer.rule);
          } catch (e) { A.message(e.message); }
        });
        extra.push(item);
      }
    }
    items.splice(copyAt < 0 ? items.length : copyAt, 0, ...extra);
    if (at.index >= 0) {
      const index = at.index;
      const before = el("button", { type: "button", "data-action": "exclude-before", text: "Exclude events before this one" });
      before.addEventListener("click", () => { $("cellmenu").hidden = true; addRules("exclude", [["event_index", "less than", String(index)]]); });
      const after = el("button", { type: "button", "data-action": "exclude-after", text: "Exclude events after this one" });
      after.addEventListener("click", () => { $("cellmenu").hidden = true; addRules("exclude", [["event_index", "more than", String(index)]]); });
      const mark = el("button", { type: "button", "data-action": "bookmark",
        text: tools.bookmarks.includes(index) ? "Remove bookmark (Ctrl+B)" : "Bookmark (Ctrl+B)" });
      mark.addEventListener("click", () => { $("cellmenu").hidden = true; toggleBookmark(index); });
      items.push(el("div", { class: "menu-sep" }), before, after, mark);
    }
  });

  // -- bookmarks -------------------------------------------------------------------------
  function toggleBookmark(index) {
    if (index < 0) { A.message("Select an event to bookmark."); return; }
    const at = tools.bookmarks.indexOf(index);
    if (at >= 0) tools.bookmarks.splice(at, 1);
    else tools.bookmarks = [...tools.bookmarks, index].sort((a, b) => a - b);
    A.message(at >= 0 ? `Bookmark on event ${index} removed.` : `Event ${index} bookmarked (F2 goes to the next bookmark).`);
    A.saveView();
    A.render();
  }
  async function nextBookmark(back) {
    if (!tools.bookmarks.length) { A.message("No bookmarks: Ctrl+B bookmarks the selected event."); return; }
    // Positions in the view as shown (filtered, maybe sorted); bookmarks the filter hides are skipped.
    const found = [];
    for (const index of tools.bookmarks) {
      const r = await A.locateRequest({ index, filter: A.filterParam() });
      if (r.exact) found.push(r.position);
    }
    if (!found.length) { A.message("Every bookmarked event is filtered out of this view."); return; }
    found.sort((a, b) => a - b);
    const here = state.selPos;
    let pos = back ? [...found].reverse().find((p) => p < here) : found.find((p) => p > here);
    if (pos === undefined) pos = back ? found[found.length - 1] : found[0];  // round to the other end
    A.centerOn(pos);
    A.select(pos, false);
    $("grid").focus();
  }

  // -- Ctrl+C: the selected rows as the capturing tool's CSV ---------------------------------
  async function copyRows() {
    if (state.selPos < 0) { A.message("Select the rows to copy."); return; }
    const [lo, hi] = tools.range || [state.selPos, state.selPos];
    const count = Math.min(hi - lo + 1, MAX_COPY);
    try {
      const page = await A.pageRequest({ start: lo, count, columns: "pid", filter: A.filterParam() });
      const text = await fetchText("api/copy", { indices: page.index.join(","), columns: state.columns.join(",") });
      tools.copied = text;
      if (navigator.clipboard) await navigator.clipboard.writeText(text);
      A.message(`Copied ${page.index.length} row${page.index.length === 1 ? "" : "s"}` +
        (hi - lo + 1 > MAX_COPY ? ` (the first ${MAX_COPY})` : "") + ".");
    } catch (e) { A.message(`Copy failed: ${e.message}`); }
  }

  // -- keys --------------------------------------------------------------------------
  const typing = (ev) => ev.target.closest && ev.target.closest("input, select, textarea");
  A.on("onKey", (ev) => {
    const ctrl = ev.ctrlKey || ev.metaKey;
    if (ctrl && ev.key.toLowerCase() === "b" && !typing(ev)) {
      ev.preventDefault();
      toggleBookmark(state.selIndex);
      return true;
    }
    if (ev.key === "F2") {
      ev.preventDefault();
      nextBookmark(ev.shiftKey);
      return true;
    }
    if (ctrl && ev.key.toLowerCase() === "c" && !typing(ev) && !String(window.getSelection())) {
      ev.preventDefault();
      copyRows();
      return true;
    }
    if (["ArrowDown", "ArrowUp", "PageDown", "PageUp", "Home", "End"].includes(ev.key) && ev.target.closest && ev.target.closest("#grid")) {
      // The grid moved the selection already; Shift stretches a range from the anchor.
      if (ev.shiftKey && tools.anchor >= 0) {
        tools.range = [Math.min(tools.anchor, state.selPos), Math.max(tools.anchor, state.selPos)];
      } else {
        tools.anchor = state.selPos;
        tools.range = null;
      }
      A.scheduleRender();
    }
    return undefined;
  });

  // -- dialogs: a backdrop behind any open one, focus inside it ----------------------------
  function syncBackdrop() {
    const open = [...document.querySelectorAll(".dialog")].some((d) => !d.hidden);
    $("backdrop").hidden = !open;
  }
  function showDialog(id) {
    $(id).hidden = false;
    const first = $(id).querySelector("select, input, button:not(.dlg-close)");
    if (first) first.focus();
  }

  // -- rules dialog: on/off, edit, remove, load, save ----------------------------------------
  function allRules() {
    const out = [];
    for (const kind of ["include", "exclude", "highlight"]) for (const rule of state[kind]) out.push({ kind, rule, on: true });
    for (const d of tools.disabled) out.push({ ...d, on: false });
    return out;
  }
  function setRule(entry, on) {
    if (on) {
      tools.disabled = tools.disabled.filter((d) => !(d.kind === entry.kind && sameRule(d.rule, entry.rule)));
      if (!state[entry.kind].some((r) => sameRule(r, entry.rule))) state[entry.kind].push(entry.rule);
    } else {
      state[entry.kind] = state[entry.kind].filter((r) => !sameRule(r, entry.rule));
      if (!tools.disabled.some((d) => d.kind === entry.kind && sameRule(d.rule, entry.rule))) tools.disabled.push({ kind: entry.kind, rule: entry.rule });
    }
  }
  function removeRule(entry) {
    state[entry.kind] = state[entry.kind].filter((r) => !sameRule(r, entry.rule));
    tools.disabled = tools.disabled.filter((d) => !(d.kind === entry.kind && sameRule(d.rule, entry.rule)));
  }
  function renderRulesDialog() {
    const entries = allRules();
    if (!entries.length) { $("rules-body").replaceChildren(el("p", { text: "No rules yet: add one in the filter bar or from a cell's menu." })); return; }
    const t = el("table", { class: "list rules-table" });
    t.append(el("tr", {}, ...["On", "Column", "Relation", "Value", "Action", ""].map((h) => el("th", { text: h }))));
    for (const entry of entries) {
      const box = Object.assign(el("input", { type: "checkbox", title: "Apply this rule" }), { checked: entry.on });
      box.addEventListener("change", async () => { setRule(entry, box.checked); await A.requery(); renderRulesDialog(); });
      const edit = el("button", { type: "button", class: "small", "data-action": "edit", text: "Edit" });
      edit.addEventListener("click", () => startEdit(entry));
      const remove = el("button", { type: "button", class: "small", "data-action": "remove", title: "Remove", text: "×" });
      remove.addEventListener("click", async () => { removeRule(entry); await A.requery(); renderRulesDialog(); });
      t.append(el("tr", { class: entry.on ? "rule-on" : "rule-off", "data-kind": entry.kind },
        el("td", {}, box), el("td", { text: title(entry.rule[0]) }), el("td", { text: entry.rule[1] }),
        el("td", { class: "value", text: String(entry.rule[2]) }),
        el("td", { class: "kind-" + entry.kind, text: KIND_LABEL[entry.kind] }), el("td", { class: "actions" }, edit, remove)));
    }
    $("rules-body").replaceChildren(t);
  }
  function openRules() {
    renderRulesDialog();
    showDialog("dlg-rules");
  }
  function startEdit(entry) {
    $("dlg-rules").hidden = true;
    tools.editing = entry;
    const field = entry.rule[0];
    if (![...$("f-field").options].some((o) => o.value === field)) $("f-field").append(el("option", { value: field, text: title(field) }));
    $("f-field").value = field;
    $("f-rel").value = entry.rule[1];
    $("f-value").value = String(entry.rule[2]);
    $("f-action").value = entry.kind;
    $("f-add").textContent = "Apply";
    $("f-value").focus();
    A.message("Editing a rule: change it and press Apply (Escape leaves it as it was).");
  }
  function endEdit() {
    tools.editing = null;
    $("f-add").textContent = "Add";
  }

  // -- export ------------------------------------------------------------------------------
  function openExport() {
    const sel = $("export-format");
    if (!sel.options.length) for (const [name, label] of FORMATS) sel.append(el("option", { value: name, text: label }));
    const n = state.total.toLocaleString();
    $("export-note").textContent = `${n} event${state.total === 1 ? "" : "s"} as filtered` +
      (state.sort ? `, sorted by ${title(state.sort[0])} (a .PML and the Sysmon-style log keep event order)` : "") + ".";
    showDialog("dlg-export");
  }
  async function runExport() {
    const fmt = $("export-format").value;
    const suffix = FORMATS.find((f) => f[0] === fmt)[2];
    try {
      await A.download("api/export", { format: fmt, filter: A.filterParam(), columns: state.columns.join(","),
        ...(state.sort ? { sort: state.sort[0], direction: state.sort[1] } : {}) }, "events" + suffix);
      $("dlg-export").hidden = true;
      A.message(`Exported ${state.total.toLocaleString()} events as ${fmt}.`);
    } catch (e) { $("export-note").textContent = e.message; }
  }

  // -- summaries as views --------------------------------------------------------------------
  const bytes = (n) => (n >= 1048576 ? (n / 1048576).toFixed(1) + " MB" : n >= 1024 ? (n / 1024).toFixed(1) + " KB" : String(n));
  const ticks = (n) => (n / 1e7).toFixed(4) + " s";
  const SUMMARY_COLUMNS = {
    file: [["path", "Path"], ["total", "Events", "num"], ["opens", "Opens", "num"], ["closes", "Closes", "num"],
      ["reads", "Reads", "num"], ["writes", "Writes", "num"], ["other", "Other", "num"],
      ["read_bytes", "Read", "bytes"], ["write_bytes", "Written", "bytes"], ["duration_ticks", "Time", "ticks"]],
    registry: [["path", "Path"], ["total", "Events", "num"], ["opens", "Opens", "num"], ["closes", "Closes", "num"],
      ["reads", "Reads", "num"], ["writes", "Writes", "num"], ["other", "Other", "num"], ["duration_ticks", "Time", "ticks"]],
    network: [["path", "Path"], ["protocol", "Protocol"], ["total", "Events", "num"], ["sends", "Sends", "num"],
      ["receives", "Receives", "num"], ["other", "Other", "num"], ["bytes_sent", "Sent", "bytes"], ["bytes_received", "Received", "bytes"]],
    process: [["process_name", "Process"], ["pid", "PID", "num"], ["image_path", "Image Path"], ["total", "Events", "num"],
      ["file_system", "File", "num"], ["registry", "Registry", "num"], ["network", "Network", "num"],
      ["process", "Process", "num"], ["first_event", "First", "time"], ["last_event", "Last", "time"]],
    xref: [["path", "Path"], ["writer", "Writer"], ["writer_pid", "PID", "num"], ["writer_integrity", "Integrity"],
      ["first_write", "First write", "time"], ["user", "Used by"], ["user_pid", "PID", "num"],
      ["user_integrity", "Integrity"], ["use", "Use"], ["first_use", "First use", "time"]],
  };
  function summaryCell(kind, value) {
    if (value === null || value === undefined) return "";
    if (kind === "bytes") return bytes(value);
    if (kind === "ticks") return ticks(value);
    if (kind === "time") return String(value).replace("T", " ");
    if (kind === "num") return Number(value).toLocaleString();
    return String(value);
  }
  async function runSummary() {
    const kind = tools.summaryKind;
    for (const t of document.querySelectorAll("#summary-tabs .tab")) t.classList.toggle("active", t.dataset.kind === kind);
    $("summary-status").textContent = "Summarising…";
    $("summary-body").replaceChildren();
    let data;
    try { data = await A.api("api/summary", { kind, filter: A.filterParam() }); } catch (e) {
      $("summary-status").textContent = e.message;
      return;
    }
    if (kind !== tools.summaryKind) return;
    tools.summaryData = data;
    renderSummary();
  }
  function renderSummary() {
    const data = tools.summaryData;
    const cols = SUMMARY_COLUMNS[data.kind];
    const rows = data.rows.slice();
    if (tools.summarySort && tools.summarySort[0] < cols.length) {
      const [j, dir] = tools.summarySort;
      const key = cols[j][0];
      rows.sort((a, b) => {
        const x = a[key], y = b[key];
        const c = typeof x === "number" && typeof y === "number" ? x - y : String(x ?? "").localeCompare(String(y ?? ""));
        return dir * c;
      });
    }
    $("summary-status").textContent = `${data.total_rows.toLocaleString()} rows in the events shown` +
      (data.rows.length < data.total_rows ? ` (the ${data.rows.length.toLocaleString()} largest listed)` : "") +
      (data.rows.length ? ". Click a row to show only its events; click a heading to sort." : ".");
    const t = el("table", { class: "list summary-table" });
    const head = el("tr", {});
    cols.forEach(([, label, kind], j) => {
      const th = el("th", { class: kind === "num" || kind === "bytes" || kind === "ticks" ? "num" : "", text: label, tabindex: "0" });
      if (tools.summarySort && tools.summarySort[0] === j) th.append(el("span", { class: "sort-mark", text: tools.summarySort[1] > 0 ? " ▲" : " ▼" }));
      th.addEventListener("click", () => {
        tools.summarySort = tools.summarySort && tools.summarySort[0] === j ? [j, -tools.summarySort[1]] : [j, kind ? -1 : 1];
        renderSummary();
      });
      head.append(th);
    });
    t.append(head);
    for (const r of rows) {
      const tr = el("tr", { class: "pick" + (r.elevation ? " elevation" : ""), tabindex: "0" },
        ...cols.map(([key, , kind]) => el("td", { class: kind === "num" || kind === "bytes" || kind === "ticks" ? "num" : "", text: summaryCell(kind, r[key]) })));
      const go = () => { $("dlg-summary").hidden = true; A.addRule("include", r.rule.slice()); };
      tr.addEventListener("click", go);
      tr.addEventListener("keydown", (ev) => { if (ev.key === "Enter") go(); });
      t.append(tr);
    }
    $("summary-body").replaceChildren(t);
  }

  // -- process lifetimes in the tree ------------------------------------------------------------
  async function decorateTree(body) {
    if (!tools.lifetimes) {
      try { tools.lifetimes = await A.api("api/lifetimes"); } catch (e) { A.message(e.message); return; }
    }
    const life = tools.lifetimes;
    const t0 = stampMs(life.start);
    const t1 = stampMs(life.end);
    const span = t0 !== null && t1 !== null ? Math.max(1, t1 - t0) : null;
    const pct = (ms) => Math.max(0, Math.min(100, (ms - t0) / span * 100));
    const head = body.querySelector(".tree-head");
    if (head && !head.querySelector(".tree-life")) {
      // After the command line, so the tree's own columns keep their places.
      head.append(el("span", { text: "Started" }), el("span", { text: "Ended" }),
        el("span", { class: "tree-life", text: "Lifetime in the capture",
          title: `From the capture's first event (${clockText(life.start)}) to its last (${clockText(life.end)}); the dark part: the process's own events` }));
    }
    for (const row of body.querySelectorAll(".tree-row:not(.tree-head)")) {
      if (row.querySelector(".tree-life")) continue;
      const p = life.processes[row.dataset.processIndex] || {};
      const started = stampMs(p.start);
      const ended = stampMs(p.end);
      const bar = el("span", { class: "tree-life" });
      if (span !== null) {
        // Before the capture began or still running when it ended: the bar runs to that edge, open.
        const from = started === null ? 0 : pct(started);
        const to = ended === null ? 100 : pct(ended);
        const line = el("span", { class: "life-bar" + (started === null || started < t0 ? " open-left" : "") + (ended === null ? " open-right" : "") });
        line.style.left = from + "%";
        line.style.width = Math.max(0.5, to - from) + "%";
        bar.append(line);
        const a = stampMs(p.first_event), b = stampMs(p.last_event);
        if (a !== null && b !== null) {
          const act = el("span", { class: "life-activity", title: `${p.events} events, ${clockText(p.first_event)} – ${clockText(p.last_event)}` });
          act.style.left = pct(a) + "%";
          act.style.width = Math.max(0.5, pct(b) - pct(a)) + "%";
          bar.append(act);
        }
      }
      row.dataset.started = p.start || "";
      row.dataset.ended = p.end || "";
      row.append(el("span", { class: "tree-time", text: p.start ? p.start.replace("T", " ").slice(0, 23) : "" }),
        el("span", { class: "tree-time", text: p.end ? clockText(p.end) : (p.start ? "running" : "") }), bar);
    }
  }
  A.on("onTreeRendered", (body) => { decorateTree(body); });

  // -- rules bar: the turned-off rules, greyed, one click to turn back on ------------------------
  A.on("onRulesRendered", (bar) => {
    for (const d of tools.disabled) {
      const chip = el("span", { class: "chip off " + d.kind, "data-kind": d.kind, title: "Turned off: click to apply again" },
        `${title(d.rule[0])} ${d.rule[1]} ${d.rule[2]} → ${KIND_LABEL[d.kind]} (off)`);
      chip.addEventListener("click", () => { setRule(d, true); A.requery(); });
      bar.append(chip);
    }
    for (const chip of bar.querySelectorAll(".chip:not(.off)")) {
      chip.title = "Double-click to turn off; × removes";
      chip.addEventListener("dblclick", (ev) => {
        if (ev.target.closest("button")) return;
        const kind = chip.dataset.kind;
        const i = [...bar.querySelectorAll(`.chip:not(.off)[data-kind='${kind}']`)].indexOf(chip);
        const rule = state[kind][i];
        if (rule) { setRule({ kind, rule }, false); A.requery(); }
      });
    }
  });

  // -- the properties panel: long values wrap at their separators -----------------------------------
  // A path or command line has no spaces to wrap at; a break opportunity
  // after each \ / , ; = & lets it wrap there instead of inside a name.
  const SEPARATORS = /([\\/,;=&|])/;
  function breakable(root) {
    for (const td of root.querySelectorAll("table.kv td, table.list td")) {
      if (td.dataset.wrapped || td.children.length || !SEPARATORS.test(td.textContent)) continue;
      const parts = td.textContent.split(SEPARATORS);
      td.replaceChildren(...parts.flatMap((p, i) => (i % 2 ? [p, el("wbr", {})] : p ? [p] : [])));
      td.dataset.wrapped = "1";
    }
  }

  // -- wiring ------------------------------------------------------------------------------------
  A.on("onReady", () => {
    const header = $("header");
    let dragged = null;
    header.addEventListener("click", (ev) => {
      const cell = headerCell(ev);
      if (cell) cycleSort(cell.dataset.col);
    });
    header.addEventListener("keydown", (ev) => {
      const cell = headerCell(ev);
      if (cell && (ev.key === "Enter" || ev.key === " ")) { ev.preventDefault(); cycleSort(cell.dataset.col); }
    });
    header.addEventListener("dragstart", (ev) => {
      const cell = headerCell(ev);
      if (!cell) { ev.preventDefault(); return; }
      dragged = cell.dataset.col;
      ev.dataTransfer.setData("text/plain", dragged);
      ev.dataTransfer.effectAllowed = "move";
    });
    header.addEventListener("dragover", (ev) => {
      if (!dragged) return;
      ev.preventDefault();
      for (const c of header.querySelectorAll(".cell")) c.classList.toggle("drop-before", c === ev.target.closest(".cell"));
    });
    header.addEventListener("drop", (ev) => {
      ev.preventDefault();
      const target = ev.target.closest(".cell");
      const col = dragged || ev.dataTransfer.getData("text/plain");
      dragged = null;
      if (!target || !state.columns.includes(col)) return;
      // Dropped on the right half: after that column.
      const box = target.getBoundingClientRect();
      const i = state.columns.indexOf(target.dataset.col);
      const before = ev.clientX > box.left + box.width / 2 ? (state.columns[i + 1] === undefined ? null : state.columns[i + 1]) : target.dataset.col;
      moveColumn(col, before === col ? state.columns[i + 2] ?? null : before);
    });
    header.addEventListener("dragend", () => { dragged = null; for (const c of header.querySelectorAll(".cell")) c.classList.remove("drop-before"); });

    // The table got narrower or wider (the properties panel, the window): fit again.
    let lastWidth = $("viewport").clientWidth;
    new ResizeObserver(() => {
      const w = $("viewport").clientWidth;
      if (Math.abs(w - lastWidth) < 8) return;
      lastWidth = w;
      tools.fittedFor = "";
      A.scheduleRender();
    }).observe($("viewport"));

    for (const id of ["props-body", "summary-body", "count-body"]) {
      new MutationObserver(() => breakable($(id))).observe($(id), { childList: true });
    }

    $("rows").addEventListener("mousedown", (ev) => {
      const row = ev.target.closest(".row");
      if (!row || ev.button !== 0) return;
      const pos = Number(row.dataset.pos);
      if (ev.shiftKey && tools.anchor >= 0) {
        // A row range, not a text selection: the browser would otherwise
        // select the text between the two clicks, and Ctrl+C would copy that.
        ev.preventDefault();
        tools.range = [Math.min(tools.anchor, pos), Math.max(tools.anchor, pos)];
      } else { tools.anchor = pos; tools.range = null; }
      A.scheduleRender();
    });

    $("btn-rules").addEventListener("click", openRules);
    $("rules-load").addEventListener("click", () => { $("dlg-rules").hidden = true; $("f-load").click(); });
    $("rules-save").addEventListener("click", () => $("f-save").click());
    for (const [id, on] of [["rules-all-on", true], ["rules-all-off", false]]) {
      $(id).addEventListener("click", async () => { for (const e of allRules()) setRule(e, on); await A.requery(); renderRulesDialog(); });
    }
    // Applying an edited rule: the old one goes first, then the bar's own handler adds the new one.
    $("filterbar").addEventListener("submit", () => {
      if (!tools.editing || $("f-value").value === "") return;
      removeRule(tools.editing);
      endEdit();
    }, true);
    $("f-reset").addEventListener("click", () => { tools.disabled = []; endEdit(); }, true);

    $("btn-export").addEventListener("click", openExport);
    $("export-go").addEventListener("click", runExport);
    $("btn-summary").addEventListener("click", () => { showDialog("dlg-summary"); runSummary(); });
    for (const tab of document.querySelectorAll("#summary-tabs .tab")) {
      tab.addEventListener("click", () => { tools.summaryKind = tab.dataset.kind; tools.summarySort = null; runSummary(); });
    }

    $("backdrop").addEventListener("mousedown", () => { for (const d of document.querySelectorAll(".dialog")) d.hidden = true; });
    const watch = new MutationObserver(syncBackdrop);
    for (const d of document.querySelectorAll(".dialog")) watch.observe(d, { attributes: true, attributeFilter: ["hidden"] });
    window.addEventListener("keydown", (ev) => { if (ev.key === "Escape" && tools.editing) { endEdit(); A.message(""); } });
    syncBackdrop();
  });
})();
