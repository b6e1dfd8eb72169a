// pemu's trace viewer. Every text that comes from a trace is put on the page
// with textContent (never as markup), and the page asks the server for small
// JSON pages only: a node's children when it is opened, one node's detail,
// timeline slices for the visible time window.
"use strict";

const PAGE = 200;
const ROW_H = 16;
const MAX_ROWS_PER_THREAD = 40;
// Node flags of the timeline's slices (pemu.view.model).
const PAIRED_FLAG = 16;
const RAISED_FLAG = 64;

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

async function getJSON(url) {
  const response = await fetch(url, { headers: { Accept: "application/json" } });
  const body = await response.json();
  if (!response.ok) throw new Error(body && body.error ? body.error : response.statusText);
  return body;
}

function setStatus(text) { $("status").textContent = text || ""; }

function formatDuration(us) {
  if (us === null || us === undefined || !isFinite(us)) return "?";
  const seconds = us / 1e6;
  if (seconds >= 59.95) return `${Math.floor(Math.round(seconds) / 60)} min ${Math.round(seconds) % 60} s`;
  for (const [scale, unit] of [[1, "s"], [1e-3, "ms"], [1e-6, "µs"]]) {
    if (seconds >= scale * 0.9995) return `${Number((seconds / scale).toPrecision(3))} ${unit}`;
  }
  return `${Number((seconds * 1e9).toPrecision(3))} ns`;
}

function formatSize(bytes) {
  if (bytes === null || bytes === undefined) return "?";
  const units = ["B", "KiB", "MiB", "GiB"];
  let v = bytes, i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  return i ? `${v.toFixed(1)} ${units[i]}` : `${bytes} B`;
}

function formatTime(seconds) {
  if (seconds === null || seconds === undefined) return "?";
  const d = new Date(seconds * 1000);
  const pad = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// --- recorded values ------------------------------------------------------------
// As the server writes them (pemu.view.values): an object of the program is
// {"__type__": "shop.Cart", attribute: value, ...}; a recorded key that is
// "__type__" behind backslashes comes with one more backslash, so that a dict
// is never taken for an object. What the recorder left out comes as entries,
// shown as marks: "…": why (an object not written whole: "too deep",
// "recursion", "size limit"), "…12 more": "…", and a list's last item "…12 more".
const TYPE_KEY = "__type__";
const MORE = /^…\d+ more$/;
const ESCAPED_TYPE_KEY = /^\\+__type__$/;
// Longer one-line previews use the types' own names ("Cart" for "shop.Cart").
const PREVIEW = 120;

function isObjectValue(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value)
    && Object.prototype.hasOwnProperty.call(value, TYPE_KEY) && typeof value[TYPE_KEY] === "string";
}

function shownKey(key) { return ESCAPED_TYPE_KEY.test(key) ? key.slice(1) : key; }

function briefName(name) {
  const dot = name.lastIndexOf(".");
  return dot >= 0 && dot < name.length - 1 ? name.slice(dot + 1) : name;
}

// [entries, marks] of a list, dict or object: [[key, value], …] (an item's
// index for a list) and what was left out of it, as text.
function valueParts(value) {
  if (Array.isArray(value)) {
    const last = value[value.length - 1];
    const cut = typeof last === "string" && MORE.test(last);
    const items = (cut ? value.slice(0, -1) : value).map((item, i) => [i, item]);
    return [items, cut ? [last] : []];
  }
  const object = isObjectValue(value);
  const entries = [], marks = [];
  for (const [key, item] of Object.entries(value)) {
    if (object && key === TYPE_KEY) continue;
    if (object && key === "…" && typeof item === "string") marks.push(`… ${item}`);
    else if (MORE.test(key) && item === "…") marks.push(key);
    else entries.push([shownKey(key), item]);
  }
  return [entries, marks];
}

// A recorded value as Python-like text: shop.Cart(owner='ada', items=[1, 2]).
function repr(value, brief = false) {
  if (value === null || value === undefined) return "None";
  if (value === true) return "True";
  if (value === false) return "False";
  if (typeof value === "string") {
    // Objects come as their repr, bytes as b'…' and secrets as [redacted]: quotes would
    // make them look like strings of the program.
    if (/^<.*>$/s.test(value) || /^b(['"]).*\1$/s.test(value) || value === "[redacted]") return value;
    return JSON.stringify(value).replace(/^"|"$/g, "'");
  }
  if (typeof value === "number") return String(value);
  if (typeof value !== "object") return String(value);
  const [entries, marks] = valueParts(value);
  if (Array.isArray(value)) return `[${[...entries.map(([, v]) => repr(v, brief)), ...marks].join(", ")}]`;
  if (isObjectValue(value)) {
    const name = brief ? briefName(value[TYPE_KEY]) : value[TYPE_KEY];
    return `${name}(${[...entries.map(([k, v]) => `${k}=${repr(v, brief)}`), ...marks].join(", ")})`;
  }
  return `{${[...entries.map(([k, v]) => `${repr(k)}: ${repr(v, brief)}`), ...marks].join(", ")}}`;
}

// One line of at most `limit` characters; the types' own names when the
// qualified ones make it longer.
function preview(value, limit = PREVIEW) {
  let text = repr(value);
  if (text.length > limit && typeof value === "object" && value !== null) text = repr(value, true);
  return text.length > limit ? `${text.slice(0, limit - 1)}…` : text;
}

function isContainer(value) { return value !== null && typeof value === "object"; }

// Objects with attributes, and lists and dicts that hold other lists, dicts or
// objects, open as a tree; anything else reads well on one line.
function expandable(value) {
  if (!isContainer(value)) return false;
  const [entries] = valueParts(value);
  if (isObjectValue(value)) return entries.length > 0;
  return entries.some(([, item]) => isContainer(item));
}

// A value as text, or as a tree whose nodes are labelled with the type
// ("shop.Cart") and list the attributes, items and marks below it.
function valueNode(value, open = false) {
  if (!expandable(value)) return el("span", "val-text", repr(value));
  const box = el("details", "value");
  const [entries] = valueParts(value);
  const count = `${entries.length} item${entries.length === 1 ? "" : "s"}`;
  const label = isObjectValue(value) ? value[TYPE_KEY] : Array.isArray(value) ? `[${count}]` : `{${count}}`;
  const summary = el("summary");
  summary.append(el("span", "inline", preview(value)), el("span", "type", label));
  box.append(summary);
  // Entries are built when first opened: a big value costs nothing until then.
  let built = false;
  box.addEventListener("toggle", () => {
    if (box.open && !built) {
      built = true;
      box.append(valueEntries(value));
    }
  });
  box.open = open;
  return box;
}

function valueEntries(value) {
  const [entries, marks] = valueParts(value);
  const object = isObjectValue(value);
  const list = el("div", "entries");
  for (const [key, item] of entries) {
    const row = el("div", "entry");
    const name = object ? key : Array.isArray(value) ? `[${key}]` : repr(key);
    row.append(el("span", "name", name), el("span", "sep", object ? " = " : ": "), valueNode(item));
    list.append(row);
  }
  for (const mark of marks) {
    const row = el("div", "entry");
    row.append(el("span", "cut-mark", mark));
    list.append(row);
  }
  return list;
}

// --- routing ---------------------------------------------------------------------

let current = null; // the open trace view's state

function route() {
  const hash = location.hash.replace(/^#\/?/, "");
  const parts = hash.split("/").map(decodeURIComponent);
  if (parts[0] === "trace" && parts[1]) {
    const node = parts[2] !== undefined && /^\d+$/.test(parts[2]) ? Number(parts[2]) : null;
    if (!current || current.id !== parts[1]) openTrace(parts[1], node);
    else if (node !== null && node !== current.selected) selectNode(node, { reveal: true });
  } else {
    current = null;
    showList();
  }
}

function setCrumbs(items) {
  const nav = $("crumbs");
  nav.replaceChildren();
  items.forEach((item, i) => {
    if (i) nav.append(" › ");
    nav.append(el("span", null, item));
  });
}

// --- trace list ----------------------------------------------------------------------

let allTraces = [];

async function showList() {
  $("trace-view").hidden = true;
  $("list-view").hidden = false;
  setCrumbs(["traces"]);
  setStatus("loading…");
  try {
    const page = await getJSON("/api/traces");
    allTraces = page.traces;
    fillOutcomeFilter();
    const empty = $("list-empty");
    empty.hidden = allTraces.length > 0 && !page.problem;
    empty.textContent = page.problem ? page.problem : `No traces in ${page.db} yet. Record a program with: pemu run script.py`;
    renderList();
    setStatus("");
  } catch (error) {
    setStatus(`error: ${error.message}`);
  }
}

function outcomeMark(outcome) {
  const bad = outcome === "failed" || outcome === "error";
  return el("span", `mark ${bad ? "bad" : "good"}`, outcome);
}

// A request's query report: count, SQL time against the request's, duplicates, N+1.
function reportBox(report) {
  const box = el("div", "report");
  report.lines.forEach((line, i) => {
    const flagged = /^likely N\+1/.test(line) || /^duplicated/.test(line);
    box.append(el("div", i === 0 ? "report-head" : flagged ? "report-line flagged" : "report-line", line));
  });
  return box;
}

function leftOut(records, bytes) {
  const n = records || 0;
  return `${n.toLocaleString("en")} record${n === 1 ? "" : "s"}${bytes ? ` (${formatSize(bytes)})` : ""} left out`;
}

function recordsCell(t) {
  const cell = el("td", "num records", t.records === null ? "?" : t.records.toLocaleString("en"));
  if (t.outline && t.outline.raised) {
    const mark = el("span", "raised-mark", `✗ ${t.outline.raised}`);
    mark.title = `${t.outline.raised} recorded call${t.outline.raised === 1 ? "" : "s"} left by an exception`;
    cell.prepend(mark, " ");
  }
  if (t.dropped_records !== null && t.dropped_records !== undefined) {
    const mark = el("span", "cut-mark", "cut");
    mark.title = `cut at its size limit: ${leftOut(t.dropped_records)}`;
    cell.prepend(mark, " ");
  }
  return cell;
}

// The outcome of a test, the status of a request, or "raised" for a program
// whose top-level code was left by an exception.
function resultOf(t) {
  const o = t.outline;
  if (!o) return "";
  if (o.kind === "test") return o.outcome || "";
  if (o.kind === "request") return o.status === null || o.status === undefined ? "" : String(o.status);
  return o.failed ? "raised" : "";
}

const SORT_KEYS = {
  created: (t) => t.created ?? 0,
  source: (t) => (t.source || "").toLowerCase(),
  result: (t) => resultOf(t),
  duration: (t) => (t.outline && t.outline.duration) ?? -1,
  records: (t) => t.records ?? -1,
  queries: (t) => (t.outline && t.outline.queries) ?? -1,
  size: (t) => t.size ?? -1,
};
let listSort = { key: "created", descending: true };

function sortTraces(traces) {
  const key = SORT_KEYS[listSort.key];
  const sign = listSort.descending ? -1 : 1;
  return [...traces].sort((a, b) => {
    const x = key(a), y = key(b);
    return x < y ? -sign : x > y ? sign : 0;
  });
}

function fillOutcomeFilter() {
  const select = $("outcome-filter");
  const chosen = select.value;
  const results = [...new Set(allTraces.map(resultOf).filter(Boolean))].sort();
  select.replaceChildren(el("option", null, "any status or outcome"), ...results.map((r) => el("option", null, r)));
  select.options[0].value = "";
  select.value = results.includes(chosen) ? chosen : "";
}

function resultCell(t) {
  const cell = el("td", "result");
  const result = resultOf(t);
  if (!result) return cell;
  const failed = t.outline && t.outline.failed;
  cell.append(el("span", `mark ${failed ? "bad" : "good"}`, result));
  return cell;
}

function renderList() {
  const words = $("filter").value.trim().toLowerCase().split(/\s+/).filter(Boolean);
  const wanted = $("outcome-filter").value;
  const body = $("traces").tBodies[0];
  const rows = [];
  for (const t of sortTraces(allTraces)) {
    const o = t.outline || {};
    const hay = `${t.id} ${t.source || ""} ${formatTime(t.created)} ${resultOf(t)}`.toLowerCase();
    if (!words.every((w) => hay.includes(w))) continue;
    if (wanted && resultOf(t) !== wanted) continue;
    const tr = el("tr");
    tr.dataset.id = t.id;
    if (o.failed) tr.classList.add("failed");
    const queries = el("td", "num queries", o.queries ? o.queries.toLocaleString("en") : "");
    if (o.n_plus_one) queries.append(" ", el("span", "mark bad", "N+1"));
    tr.append(
      el("td", "time", formatTime(t.created)),
      el("td", "source", t.source || ""),
      resultCell(t),
      el("td", "num", o.duration === null || o.duration === undefined ? "" : formatDuration(o.duration * 1e6)),
      recordsCell(t),
      queries,
      el("td", "num", formatSize(t.size)),
    );
    const idCell = el("td", "id");
    const link = el("a", null, t.id);
    link.href = `#/trace/${encodeURIComponent(t.id)}`;
    idCell.append(link);
    tr.append(idCell);
    rows.push(tr);
  }
  body.replaceChildren(...rows);
  for (const th of $("traces").tHead.querySelectorAll("th[data-sort]")) {
    th.classList.toggle("sorted-desc", th.dataset.sort === listSort.key && listSort.descending);
    th.classList.toggle("sorted-asc", th.dataset.sort === listSort.key && !listSort.descending);
  }
  $("list-count").textContent = `${rows.length} of ${allTraces.length} traces`;
}

// --- one trace -----------------------------------------------------------------------

async function openTrace(id, node) {
  $("list-view").hidden = true;
  $("trace-view").hidden = false;
  setCrumbs(["traces", id]);
  $("tree").replaceChildren(el("p", "empty", "Reading the trace…"));
  $("trace-head").replaceChildren();
  $("detail").replaceChildren(el("p", "empty", "Select a call to see its arguments, locals and return value."));
  const state = { id, selected: null, rows: new Map(), summary: null, flame: null };
  current = state;
  setStatus("reading trace…");
  let summary;
  try {
    summary = await getJSON(`/api/traces/${encodeURIComponent(id)}`);
  } catch (error) {
    if (current === state) {
      $("tree").replaceChildren(el("p", "empty", `Cannot open trace ${id}: ${error.message}`));
      setStatus("");
    }
    return;
  }
  if (current !== state) return;
  state.summary = summary;
  setCrumbs(["traces", summary.title || id]);
  const head = $("trace-head");
  head.replaceChildren(
    el("span", "title", summary.title || id),
    ...(summary.test && summary.test.outcome ? [outcomeMark(summary.test.outcome)] : []),
    el("span", "fact", formatTime(summary.created)),
    el("span", "fact", `${summary.records.toLocaleString("en")} records`),
    el("span", "fact", formatDuration(summary.duration)),
    el("span", "fact", `${summary.threads.length} thread${summary.threads.length === 1 ? "" : "s"}`),
    el("span", "fact", id),
  );
  if (summary.dropped_records !== null) {
    head.append(el("span", "fact cut", `cut at its size limit: ${leftOut(summary.dropped_records, summary.dropped_bytes)}`));
  }
  if (summary.test && summary.test.message) head.append(el("span", "fact raised", summary.test.message));
  for (const report of summary.requests || []) head.append(reportBox(report));
  const tree = $("tree");
  tree.replaceChildren();
  if (!summary.threads.length) tree.append(el("p", "empty", "This trace has no records."));
  const loads = [];
  for (const thread of summary.threads) {
    const headLine = el("div", "thread-head", thread.name);
    headLine.append(el("span", "fact", `${thread.native_id ?? ""} · ${thread.records.toLocaleString("en")} records`));
    if (thread.dropped_records !== null) headLine.append(el("span", "fact cut", `${leftOut(thread.dropped_records)} at the cut`));
    const box = el("div", "children");
    box.setAttribute("role", "group");
    tree.append(headLine, box);
    loads.push(loadChildren(state, box, -1, thread.index, 0, 0, true));
  }
  await Promise.all(loads);
  if (current !== state) return;
  performance.mark("pemu-tree-visible");
  document.body.dataset.treeReady = id;
  setStatus("");
  state.flame = new Flame(state);
  if (node !== null) selectNode(node, { reveal: true });
}

// Loads one page of a node's children (node -1: a thread's top level) into box.
async function loadChildren(state, box, node, thread, offset, depth, autoOpen) {
  const url = `/api/traces/${encodeURIComponent(state.id)}/children?node=${node}&thread=${thread}&offset=${offset}&limit=${PAGE}`;
  const page = await getJSON(url);
  if (current !== state) return page;
  const old = box.querySelector(":scope > .row.more");
  if (old) old.remove();
  for (const item of page.items) box.append(...makeRow(state, item, depth, thread));
  const shown = offset + page.items.length;
  if (shown < page.total) {
    const more = el("div", "row more", `show more (${shown.toLocaleString("en")} of ${page.total.toLocaleString("en")})`);
    more.style.paddingLeft = `${depth * 16 + 22}px`;
    more.addEventListener("click", () => loadChildren(state, box, node, thread, shown, depth, false));
    box.append(more);
  }
  box.dataset.loaded = String(shown);
  box.dataset.total = String(page.total);
  // The only entry with children (<module>, a request, a test's function) is
  // opened right away.
  const openable = page.items.filter((item) => item.children);
  if (autoOpen && shown === page.total && openable.length === 1 && depth < 3) {
    await toggle(state, openable[0].id, true);
  }
  return page;
}

function makeRow(state, item, depth, thread) {
  const row = el("div", `row ${item.kind}`);
  row.setAttribute("role", "treeitem");
  row.dataset.node = String(item.id);
  row.style.paddingLeft = `${depth * 16 + 4}px`;
  const toggleMark = el("span", "toggle", item.children ? "▸" : "");
  row.append(toggleMark);
  if (item.kind === "gap") {
    row.append(el("span", "label", `… ${leftOut(item.dropped_records, item.dropped_bytes)} here`));
    row.append(el("span", "note", "trace cut at its size limit"));
  } else if (item.kind === "plugin" && item.label === "exception") {
    row.classList.add("raised");
    row.append(el("span", "label", item.summary));
  } else if (item.kind === "plugin") {
    row.append(el("span", "label", `◆ ${item.label}`));
    if (item.summary) row.append(el("span", "summary", item.summary));
  } else {
    row.append(el("span", "label", item.kind === "orphan" ? `↩ ${item.label}` : item.label));
    row.append(el("span", "path", item.path));
    if (item.kind === "orphan") row.append(el("span", "note", "return without its call"));
    else if (item.status === "running") row.append(el("span", "note", `still running (${formatDuration(item.dur)} so far)`));
    else row.append(el("span", "dur", formatDuration(item.dur)));
    if (item.status === "cut") row.append(el("span", "note", "no return recorded"));
    if (item.raised) {
      row.classList.add("raised");
      row.append(el("span", "note raised", item.raised));
    }
    if (item.value !== undefined && item.value !== "None") row.append(el("span", "value", `→ ${item.value}`));
  }
  const box = el("div", "children");
  box.hidden = true;
  box.setAttribute("role", "group");
  state.rows.set(item.id, { row, box, item, depth, thread, toggleMark });
  row.addEventListener("click", (event) => {
    if (event.target === toggleMark && item.children) toggle(state, item.id);
    else {
      selectNode(item.id);
      if (item.children && box.hidden) toggle(state, item.id, true);
    }
  });
  row.addEventListener("dblclick", () => item.children && toggle(state, item.id));
  return [row, box];
}

async function toggle(state, node, open) {
  const entry = state.rows.get(node);
  if (!entry || !entry.item.children) return;
  const opening = open === undefined ? entry.box.hidden : open;
  entry.box.hidden = !opening;
  entry.toggleMark.textContent = opening ? "▾" : "▸";
  entry.row.setAttribute("aria-expanded", String(opening));
  if (opening && !entry.box.dataset.loaded && !entry.loading) {
    entry.loading = loadChildren(state, entry.box, node, entry.thread, 0, entry.depth + 1, false);
  }
  if (entry.loading) await entry.loading;
}

async function selectNode(node, { reveal = false } = {}) {
  const state = current;
  if (!state) return;
  state.selected = node;
  for (const r of document.querySelectorAll(".row.selected")) r.classList.remove("selected");
  const wanted = `#/trace/${encodeURIComponent(state.id)}/${node}`;
  if (location.hash !== wanted) history.replaceState(null, "", wanted);
  let detail;
  try {
    detail = await getJSON(`/api/traces/${encodeURIComponent(state.id)}/nodes/${node}`);
  } catch (error) {
    $("detail").replaceChildren(el("p", "empty", `Cannot show this call: ${error.message}`));
    return;
  }
  if (current !== state || state.selected !== node) return;
  renderDetail(state, detail);
  if (reveal) await revealNode(state, detail);
  const entry = state.rows.get(node);
  if (entry) {
    entry.row.classList.add("selected");
    if (reveal) entry.row.scrollIntoView({ block: "center" });
  }
  if (state.flame) state.flame.draw();
}

// Opens the ancestors of a node so that its row shows in the tree.
async function revealNode(state, detail) {
  const chain = [...detail.ancestors, { id: detail.id, position: detail.position }];
  for (let i = 0; i < chain.length; i++) {
    const link = chain[i];
    if (!state.rows.has(link.id)) {
      // Load pages of the parent's children until this one is there (bounded).
      const parent = i === 0 ? null : state.rows.get(chain[i - 1].id);
      const box = parent ? parent.box : $("tree").querySelectorAll(":scope > .children")[detail.thread.index];
      if (!box) return;
      let loaded = Number(box.dataset.loaded || 0);
      if (link.position > 20 * PAGE) return;
      while (!state.rows.has(link.id) && loaded <= link.position) {
        const page = await loadChildren(state, box, i === 0 ? -1 : chain[i - 1].id, detail.thread.index, loaded, i, false);
        if (!page.items.length) return;
        loaded += page.items.length;
      }
    }
    if (i < chain.length - 1) await toggle(state, link.id, true);
  }
}

function varsTable(values) {
  if (!values || typeof values !== "object" || Array.isArray(values) || !Object.keys(values).length) {
    return el("p", "empty", values && typeof values === "object" ? "none" : repr(values));
  }
  const table = el("table", "vars");
  for (const [name, value] of Object.entries(values)) {
    const tr = el("tr");
    if (MORE.test(name) && value === "…") {
      const cell = el("td", "val");
      cell.colSpan = 2;
      cell.append(el("span", "cut-mark", name));
      tr.append(cell);
    } else if (name === "sql" && typeof value === "string") {
      // SQL reads as SQL, not as a quoted string with escapes.
      tr.append(el("td", "name", name), el("td", "val sql", value));
    } else {
      const cell = el("td", "val");
      cell.append(valueNode(value));
      tr.append(el("td", "name", shownKey(name)), cell);
    }
    table.append(tr);
  }
  return table;
}

// A return value holding more than a line: its tree, opened one level.
function returnValue(value) {
  if (!expandable(value)) return el("pre", "val", repr(value));
  const box = el("div", "val tree");
  box.append(valueNode(value, true));
  return box;
}

function facts(pairs) {
  const dl = el("dl", "facts");
  for (const [name, value] of pairs) {
    if (value === undefined || value === null || value === "") continue;
    dl.append(el("dt", null, name));
    const dd = el("dd");
    if (value instanceof Node) dd.append(value);
    else dd.textContent = String(value);
    dl.append(dd);
  }
  return dl;
}

function renderDetail(state, d) {
  const pane = $("detail");
  const parts = [];
  const isRecord = d.kind === "plugin" || d.kind === "gap";
  parts.push(el("h2", null, isRecord ? `◆ ${d.label}` : d.label));
  if (!isRecord) {
    const where = el("div", "where");
    if (d.link) {
      const a = el("a", null, d.path);
      a.href = d.link; // always vscode://file/…, built by the server
      a.title = "open in VS Code";
      where.append(a);
    } else where.textContent = d.path;
    parts.push(where);
  }
  const status = {
    raised: "left by an exception", returned: "returned", running: "still running when the trace ended", cut: "ended without a recorded return",
    orphan: "return without its call in the trace", event: "event",
    gap: `${leftOut(d.dropped_records, d.dropped_bytes)} here: the trace was cut at its size limit`, paired: "closed by a later record", end: "closes an earlier record",
  }[d.status];
  const ancestry = el("span");
  d.ancestors.forEach((a, i) => {
    if (i) ancestry.append(" › ");
    const link = el("span", "crumb-link", a.label);
    link.addEventListener("click", () => selectNode(a.id, { reveal: true }));
    ancestry.append(link);
  });
  parts.push(facts([
    ["thread", `${d.thread.name} (${d.thread.native_id ?? "?"})`],
    ["started", `${formatDuration(d.start)} after the trace began`],
    ["duration", d.kind === "call" ? formatDuration(d.dur) : d.status === "paired" ? formatDuration(d.dur) : undefined],
    ["status", status],
    ["called from", d.ancestors.length ? ancestry : "top level"],
    ["frame id", d.frame_id],
  ]));
  if (d.exception) parts.push(el("h3", null, "exception"), el("pre", "val raised", d.exception));
  if (d.report) parts.push(el("h3", null, "queries of this request"), reportBox(d.report));
  if (isRecord) {
    parts.push(el("h3", null, "record"), varsTable(d.record));
    if (d.closed_by) parts.push(el("h3", null, `closed by ${d.closed_by.type}`), varsTable(d.closed_by));
  } else {
    if (d.kind === "call") parts.push(el("h3", null, "arguments (at the call)"), varsTable(d.arguments));
    if ("return_value" in d) parts.push(el("h3", null, "return value"), returnValue(d.return_value));
    if ("locals" in d) parts.push(el("h3", null, "locals at return"), varsTable(d.locals));
    if (d.plugins && d.plugins.length) {
      parts.push(el("h3", null, "records inside this call"));
      for (const p of d.plugins) {
        const box = el("div");
        box.append(el("div", "label", `◆ ${p.type}: ${p.summary}`), varsTable(p.record));
        parts.push(box);
      }
    }
  }
  pane.replaceChildren(...parts);
  pane.scrollTop = 0;
}

// --- timeline ------------------------------------------------------------------------

class Flame {
  constructor(state) {
    this.state = state;
    this.canvas = $("flame");
    this.tip = $("flame-tip");
    this.total = Math.max(state.summary.span, 1);
    // The trace starts before its first record (pemu's own start-up): the
    // timeline opens on the records.
    const starts = state.summary.threads.filter((t) => t.records).map((t) => t.start);
    this.first = starts.length ? Math.max(0, Math.min(...starts) - (this.total - Math.min(...starts)) * 0.01) : 0;
    this.from = this.first;
    this.to = this.total;
    this.data = null;
    this.pending = null;
    this.hit = [];
    this.bind();
    this.fetch();
  }

  bind() {
    const c = this.canvas;
    c.onwheel = (e) => {
      e.preventDefault();
      const x = this.xOf(e);
      const at = this.from + (x / c.clientWidth) * (this.to - this.from);
      const factor = e.deltaY > 0 ? 1.25 : 0.8;
      const span = Math.min(Math.max((this.to - this.from) * factor, 1), this.total);
      this.from = Math.max(0, at - (x / c.clientWidth) * span);
      this.to = Math.min(this.total, this.from + span);
      this.draw();
      this.fetchSoon();
    };
    let drag = null;
    c.onmousedown = (e) => { drag = { x: e.clientX, from: this.from, to: this.to, moved: false }; };
    window.addEventListener("mouseup", () => { if (drag && drag.moved) this.fetchSoon(); });
    c.onmousemove = (e) => {
      if (drag && e.buttons === 1) {
        const dx = e.clientX - drag.x;
        if (Math.abs(dx) > 2) drag.moved = true;
        const span = drag.to - drag.from;
        let from = drag.from - (dx / c.clientWidth) * span;
        from = Math.min(Math.max(0, from), this.total - span);
        this.from = from;
        this.to = from + span;
        this.draw();
        return;
      }
      this.hover(e);
    };
    c.onmouseleave = () => { this.tip.hidden = true; };
    c.onclick = (e) => {
      if (drag && drag.moved) { drag = null; return; }
      drag = null;
      const hit = this.find(e);
      if (hit) selectNode(hit.node, { reveal: true });
    };
    c.ondblclick = () => { this.from = this.first; this.to = this.total; this.fetch(); };
    window.addEventListener("resize", () => this.fetchSoon());
  }

  xOf(e) { return e.clientX - this.canvas.getBoundingClientRect().left; }

  fetchSoon() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.fetch(), 120);
  }

  async fetch() {
    const width = Math.max(Math.round(this.canvas.clientWidth || 800), 10);
    const url = `/api/traces/${encodeURIComponent(this.state.id)}/flame?from=${this.from}&to=${this.to}&width=${width}`;
    const ticket = (this.pending = url);
    let data;
    try { data = await getJSON(url); } catch (error) { setStatus(`timeline: ${error.message}`); return; }
    if (this.pending !== ticket || current !== this.state) return;
    this.data = data;
    this.draw();
  }

  layout() {
    // One band per thread: a name line, then one line per depth (capped).
    const bands = [];
    let y = 18;
    for (const t of this.data ? this.data.threads : []) {
      let maxDepth = 0;
      for (const s of t.slices) if (s[1] > maxDepth) maxDepth = s[1];
      const rows = t.slices.length ? Math.min(maxDepth + 1, MAX_ROWS_PER_THREAD) : 1;
      bands.push({ thread: t, top: y + 14, rows });
      y += 14 + rows * ROW_H + 6;
    }
    return { bands, height: Math.max(y, 60) };
  }

  draw() {
    const c = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = c.clientWidth || 800;
    const { bands, height } = this.layout();
    c.style.height = `${height}px`;
    c.width = Math.round(width * ratio);
    c.height = Math.round(height * ratio);
    const g = c.getContext("2d");
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    g.font = "11px ui-monospace, 'DejaVu Sans Mono', monospace";
    g.textBaseline = "middle";
    const span = this.to - this.from;
    const xOf = (t) => ((t - this.from) / span) * width;
    this.axis(g, width, span);
    this.hit = [];
    const labels = this.data ? this.data.labels : [];
    for (const band of bands) {
      g.fillStyle = "#374151";
      g.fillText(band.thread.name, 4, band.top - 7);
      for (const s of band.thread.slices) {
        const [node, depth, start, end, count, label] = s;
        if (depth >= band.rows) continue;
        const x0 = Math.max(xOf(start), -1);
        const x1 = Math.min(xOf(end), width + 1);
        if (x1 < 0 || x0 > width) continue;
        const w = Math.max(x1 - x0, 1);
        const y = band.top + depth * ROW_H;
        const name = labels[label];
        const flags = s[6];
        g.fillStyle = node === this.state.selected ? "#1d4ed8" : count > 1 ? "#c7ccd6"
          : flags & RAISED_FLAG ? "#f7a8a0" : flags & PAIRED_FLAG ? "#c9b6f5" : colorOf(name);
        g.fillRect(x0, y, w, ROW_H - 1);
        if (w > 40 && count === 1) {
          g.fillStyle = node === this.state.selected ? "#fff" : "#111827";
          g.save();
          g.beginPath();
          g.rect(x0, y, w, ROW_H);
          g.clip();
          g.fillText(name, x0 + 3, y + ROW_H / 2);
          g.restore();
        }
        this.hit.push({ x0, x1: x0 + w, y, node, name, count, start, end });
      }
    }
  }

  axis(g, width, span) {
    const step = niceStep(span / Math.max(width / 110, 1));
    g.fillStyle = "#6b7280";
    g.strokeStyle = "#e3e6eb";
    const first = Math.ceil(this.from / step) * step;
    for (let t = first; t <= this.to; t += step) {
      const x = ((t - this.from) / span) * width;
      g.beginPath();
      g.moveTo(x + 0.5, 0);
      g.lineTo(x + 0.5, 12);
      g.stroke();
      g.fillText(formatDuration(t), x + 3, 7);
    }
  }

  find(e) {
    const rect = this.canvas.getBoundingClientRect();
    const x = e.clientX - rect.left, y = e.clientY - rect.top;
    for (let i = this.hit.length - 1; i >= 0; i--) {
      const h = this.hit[i];
      if (x >= h.x0 - 1 && x <= h.x1 + 1 && y >= h.y && y < h.y + ROW_H) return h;
    }
    return null;
  }

  hover(e) {
    const hit = this.find(e);
    if (!hit) { this.tip.hidden = true; return; }
    const text = hit.count > 1
      ? `${hit.count} short calls, from ${hit.name}`
      : `${hit.name} · ${formatDuration(hit.end - hit.start)}`;
    this.tip.textContent = text;
    this.tip.hidden = false;
    const wrap = $("flame-wrap").getBoundingClientRect();
    this.tip.style.left = `${Math.min(e.clientX - wrap.left + 12, wrap.width - 200)}px`;
    this.tip.style.top = `${e.clientY - wrap.top + $("flame-wrap").scrollTop + 12}px`;
  }
}

function niceStep(raw) {
  const power = Math.pow(10, Math.floor(Math.log10(Math.max(raw, 1e-3))));
  for (const m of [1, 2, 5, 10]) if (raw <= m * power) return m * power;
  return 10 * power;
}

function colorOf(name) {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) >>> 0;
  return `hsl(${h % 360}, 60%, 78%)`;
}

// --- start -----------------------------------------------------------------------------

window.addEventListener("hashchange", route);
document.addEventListener("DOMContentLoaded", () => {
  $("filter").addEventListener("input", renderList);
  $("outcome-filter").addEventListener("change", renderList);
  for (const th of document.querySelectorAll("#traces th[data-sort]")) {
    th.addEventListener("click", () => {
      const key = th.dataset.sort;
      listSort = { key, descending: listSort.key === key ? !listSort.descending : key !== "source" && key !== "result" };
      renderList();
    });
  }
  $("traces").addEventListener("click", (event) => {
    const tr = event.target.closest("tr[data-id]");
    if (tr && event.target.tagName !== "A") location.hash = `#/trace/${encodeURIComponent(tr.dataset.id)}`;
  });
  route();
});
