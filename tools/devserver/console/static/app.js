// The zendrix console in the browser. Everything a daemon sends (host names,
// app names, error texts, state members) is put into the page as text
// (textContent), never as markup.
"use strict";

const REFRESH_MS = 5000;
const CONFIRM = new Set(["force_restart", "set_app", "update_daemon"]);

const state = {
  screens: [],
  selected: new Set(),       // machine ids; kept across refreshes
  answers: new Map(),        // machine id -> the answer of the current batch (or "waiting"/"not reached")
  asked: new Map(),          // machine id -> the command it was sent
  catalogue: [],
  batch: null,
};

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value);
  }
  for (const child of children) node.append(child);
  return node;
}

async function api(path, options = {}) {
  const response = await fetch(path, { credentials: "same-origin", ...options });
  if (response.status === 401) {
    window.location.assign("/login");
    throw new Error("logged out");
  }
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

function ago(seconds) {
  if (seconds == null) return "never";
  const s = Math.max(0, Math.round(Date.now() / 1000 - seconds));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} days ago`;
}

function bytes(n) {
  if (n == null) return "?";
  if (n >= 1 << 30) return `${(n / (1 << 30)).toFixed(1)} GB`;
  return `${Math.round(n / (1 << 20))} MiB`;
}

function healthLine(h) {
  if (!h) return null;
  const parts = [];
  if (h.disk_free_bytes != null) parts.push(`Disk ${bytes(h.disk_free_bytes)} free`);
  if (h.mem_available_bytes != null) parts.push(`RAM ${bytes(h.mem_available_bytes)} free`);
  if (h.uptime_s != null) parts.push(`up ${Math.floor(h.uptime_s / 86400)} days`);
  if (h.temperature_c != null) parts.push(`${h.temperature_c} °C`);
  return parts.join(" · ");
}

function screenLine(s) {
  if (!s) return null;
  if (s.display_off) return "display off on purpose";
  if (s.error) return `cannot be read: ${s.error}`;
  return `${s.black ? "black" : "shows a picture"}, unchanged for ${s.unchanged_s} s`;
}

// --- the list of screens ------------------------------------------------------

function matches(screen, filter) {
  if (!filter) return true;
  const text = [screen.hostname, screen.machine_id, screen.app || "", screen.online ? "online" : "offline",
                ...screen.attention].join(" ").toLowerCase();
  return filter.toLowerCase().split(/\s+/).every((word) => text.includes(word));
}

function shown() {
  const filter = document.getElementById("filter").value.trim();
  const sort = document.getElementById("sort").value;
  const list = state.screens.filter((s) => matches(s, filter));
  const byName = (a, b) => (a.hostname || a.machine_id).localeCompare(b.hostname || b.machine_id);
  if (sort === "seen") list.sort((a, b) => (b.last_seen || 0) - (a.last_seen || 0) || byName(a, b));
  else if (sort === "attention") list.sort((a, b) => b.attention.length - a.attention.length || byName(a, b));
  else list.sort(byName);
  return list;
}

function answerNode(machineId) {
  const answer = state.answers.get(machineId);
  if (answer === undefined) return null;
  if (answer === "waiting") return el("div", { class: "answer", text: "waiting for the answer…" });
  if (answer === "not reached") return el("div", { class: "answer notreached", text: "not reached: offline" });
  const status = answer.status || (answer.error ? "invalid" : "");
  const picture = ["take_screenshot", "take_rtsp_screenshot"].includes(state.asked.get(machineId));
  const text = answer.error ? answer.error
    : picture && status === "ok" ? `a picture of ${Math.round(answer.response.length * 3 / 4 / 1024)} KiB`
    : typeof answer.response === "string" ? answer.response : JSON.stringify(answer.response);
  return el("div", { class: `answer ${status}`, "data-status": status }, `${status}: ${text.slice(0, 300)}`);
}

function card(screen) {
  const checkbox = el("input", { type: "checkbox", "aria-label": `select ${screen.hostname}` });
  checkbox.checked = state.selected.has(screen.machine_id);
  checkbox.addEventListener("change", () => {
    if (checkbox.checked) state.selected.add(screen.machine_id);
    else state.selected.delete(screen.machine_id);
    updateSelected();
  });
  const picture = screen.picture
    ? el("img", { src: `/uploads/${screen.picture}`, alt: `screen of ${screen.hostname}` })
    : el("div", { class: "nopicture", text: "no picture yet" });
  const facts = el("dl");
  const fact = (name, value) => {
    if (value == null || value === "") return;
    facts.append(el("dt", { text: name }), el("dd", { text: String(value) }));
  };
  fact("app", screen.app ? `${screen.app} (runs)` : screen.app_config ? `${screen.app_config} (not running)` : null);
  fact("rotation", screen.rotation);
  fact("screen", screenLine(screen.screen));
  fact("display", screen.display_power);
  fact("health", healthLine(screen.health));
  fact("last error", screen.last_error);
  fact("attention", screen.attention.join(", "));
  const refresh = el("button", { type: "button", text: "refresh picture" });
  refresh.addEventListener("click", () => send([screen.machine_id], { command: "take_screenshot" }, false));
  const classes = ["card", screen.online ? "online" : "offline", screen.attention.length ? "attention" : ""];
  const node = el("article", { class: classes.join(" "), "data-machine-id": screen.machine_id },
    el("div", { class: "top" }, checkbox,
       el("a", { class: "name", href: `/screen/${encodeURIComponent(screen.machine_id)}`,
                 text: screen.hostname || "(no host name)" })),
    el("div", { class: "id", text: screen.machine_id.slice(0, 8) }),
    el("div", { class: `status ${screen.online ? "online" : "offline"}`,
                text: `${screen.online ? "online" : "offline"} since ${ago(screen.since)}` }),
    picture, facts, refresh);
  const answer = answerNode(screen.machine_id);
  if (answer) node.append(answer);
  return node;
}

function render() {
  const total = state.screens.length;
  const online = state.screens.filter((s) => s.online).length;
  const needing = state.screens.filter((s) => s.attention.length);
  document.getElementById("summary").textContent =
    `${online} of ${total} online · ${needing.length} need${needing.length === 1 ? "s" : ""} attention`;
  const reasons = document.getElementById("reasons");
  reasons.replaceChildren(...needing.slice(0, 8).map((s) =>
    el("li", { text: `${s.hostname || s.machine_id.slice(0, 8)}: ${s.attention.join(", ")}` })));
  document.getElementById("screens").replaceChildren(...shown().map(card));
  updateSelected();
}

function updateSelected() {
  document.getElementById("selected-count").textContent = `${state.selected.size} selected`;
  document.getElementById("send").textContent = `Send to ${state.selected.size} selected`;
}

async function refresh() {
  try {
    state.screens = await api("/api/screens");
    render();
  } catch (e) {
    document.getElementById("summary").textContent = `cannot reach the console: ${e.message}`;
  }
}

// --- the command form, made from the catalogue's shapes --------------------------

// Builds the inputs for a shape; returns a function that reads the value.
function form(shape, label, into) {
  if (shape === "string" || shape === "number") {
    const input = el("input", { type: shape === "number" ? "number" : "text", step: "any", "data-field": label });
    into.append(el("label", {}, label, input));
    return () => (shape === "number" ? (input.value === "" ? "" : Number(input.value)) : input.value);
  }
  if (shape === "boolean") {
    const input = el("input", { type: "checkbox", "data-field": label });
    into.append(el("label", {}, label, input));
    return () => input.checked;
  }
  if (shape.list) {
    const area = el("textarea", { rows: "2", placeholder: "one per line", "data-field": label });
    into.append(el("label", {}, label, area));
    return () => area.value.split("\n").filter((line) => line !== "");
  }
  if (shape.map) {
    const area = el("textarea", { rows: "2", placeholder: "NAME=value, one per line", "data-field": label });
    into.append(el("label", {}, label, area));
    return () => Object.fromEntries(area.value.split("\n").filter((l) => l.includes("="))
      .map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]));
  }
  if (shape.record) {
    const set = el("fieldset", {}, el("legend", { text: label }));
    into.append(set);
    const readers = shape.fields.map((f) => [f, form(f.shape, f.name, set)]);
    return () => {
      const value = {};
      for (const [f, read] of readers) {
        const v = read();
        if (f.optional && (v === "" || (Array.isArray(v) && !v.length) || (typeof v === "object" && !Object.keys(v).length))) continue;
        value[f.name] = v;
      }
      return value;
    };
  }
  if (shape.enum) {
    const select = el("select", { "data-field": label });
    for (const v of shape.variants) select.append(el("option", { value: v.name, text: v.name }));
    const data = el("span");
    into.append(el("label", {}, label, select), data);
    let readData = null;
    const chosen = () => {
      const variant = shape.variants.find((v) => v.name === select.value);
      data.replaceChildren();
      readData = variant && variant.data ? form(variant.data, variant.name, data) : null;
    };
    select.addEventListener("change", chosen);
    chosen();
    return () => (readData ? { [select.value]: readData() } : select.value);
  }
  return () => null;
}

let readParams = null;

function chooseCommand() {
  const name = document.getElementById("command-name").value;
  const entry = state.catalogue.find((c) => c.name === name);
  const params = document.getElementById("params");
  params.replaceChildren();
  readParams = entry && entry.params ? form(entry.params, "params", params) : null;
}

async function send(targets, command, confirmFirst = true) {
  const errorNode = document.getElementById("command-error");
  errorNode.textContent = "";
  document.getElementById("command-status").textContent = "";
  if (!targets.length) {
    errorNode.textContent = "Select one or more screens first.";
    return;
  }
  if (confirmFirst && CONFIRM.has(command.command) &&
      !window.confirm(`Send ${command.command} to ${targets.length} screen${targets.length === 1 ? "" : "s"}?`)) {
    return;
  }
  let batch;
  try {
    ({ batch } = await api("/api/commands", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ targets, command }),
    }));
  } catch (e) {
    errorNode.textContent = e.message;  // a malformed field, named before anything was sent
    return;
  }
  for (const id of targets) {
    state.answers.set(id, "waiting");
    state.asked.set(id, command.command);
  }
  state.batch = batch;
  document.getElementById("command-status").textContent = `${command.command} sent to ${targets.length}`;
  render();
  follow(batch, targets);
}

async function follow(batch, targets) {
  for (let i = 0; i < 600 && state.batch === batch; ++i) {
    const result = await api(`/api/commands/${batch}`);
    let waiting = 0;
    for (const id of targets) {
      if (result.not_reached.includes(id)) state.answers.set(id, "not reached");
      else if (result.answers[id] != null) state.answers.set(id, result.answers[id]);
      else ++waiting;
    }
    for (const node of document.querySelectorAll("#screens .card")) {
      const id = node.getAttribute("data-machine-id");
      if (!targets.includes(id)) continue;
      node.querySelector(".answer")?.remove();
      const answer = answerNode(id);
      if (answer) node.append(answer);
    }
    if (!waiting) return;
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
}

async function setUpFleet() {
  const catalogue = await api("/api/catalogue");
  state.catalogue = catalogue.commands;
  const select = document.getElementById("command-name");
  for (const c of state.catalogue) select.append(el("option", { value: c.name, text: c.name }));
  select.addEventListener("change", chooseCommand);
  chooseCommand();
  document.getElementById("send").addEventListener("click", () => {
    const command = { command: document.getElementById("command-name").value };
    if (readParams) command.params = readParams();
    send([...state.selected], command);
  });
  document.getElementById("filter").addEventListener("input", render);
  document.getElementById("sort").addEventListener("change", render);
  document.getElementById("select-matching").addEventListener("click", () => {
    for (const s of shown()) state.selected.add(s.machine_id);
    render();
  });
  document.getElementById("select-none").addEventListener("click", () => {
    state.selected.clear();
    render();
  });
  await refresh();
  setInterval(refresh, REFRESH_MS);
}

// --- one screen's page -------------------------------------------------------

function time(t) {
  return t ? new Date(t * 1000).toLocaleString() : "";
}

async function showScreen(machineId) {
  document.getElementById("fleet").hidden = true;
  document.getElementById("screen-page").hidden = false;
  const s = await api(`/api/screens/${encodeURIComponent(machineId)}`);
  document.getElementById("screen-title").textContent = `${s.hostname || "(no host name)"} · ${s.machine_id}`;
  const facts = document.getElementById("screen-facts");
  facts.replaceChildren();
  for (const [name, value] of [["status", `${s.online ? "online" : "offline"} since ${time(s.since)}`],
                               ["last seen", time(s.last_seen)], ["first seen", time(s.first_seen)],
                               ["app", s.app || "none"], ["attention", s.attention.join(", ") || "none"]]) {
    facts.append(el("dt", { text: name }), el("dd", { text: value }));
  }
  document.getElementById("screen-uploads").replaceChildren(...s.uploads.map((u) =>
    el("img", { src: `/uploads/${u.id}`, alt: time(u.at), title: time(u.at) })));
  document.querySelector("#screen-answers tbody").replaceChildren(...s.answers.map((a) => el("tr", {},
    el("td", { text: time(a.at) }), el("td", { text: a.command }), el("td", { text: a.status }),
    el("td", { text: JSON.stringify(a.payload).slice(0, 500) }))));
  document.querySelector("#screen-history tbody").replaceChildren(...s.history.map((h) => el("tr", {},
    el("td", { text: time(h.at) }), el("td", { text: h.event }))));
  document.getElementById("screen-state").textContent = JSON.stringify(s.state, null, 2);
}

document.addEventListener("DOMContentLoaded", () => {
  const m = window.location.pathname.match(/^\/screen\/(.+)$/);
  if (m) showScreen(decodeURIComponent(m[1]));
  else setUpFleet();
});
