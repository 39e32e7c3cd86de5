// The zendrix console in the browser. Everything a screen sends (host names,
// app names, error texts, state members, answers) is untrusted text of any
// type: it is turned into a string by text() and put into the page as text
// (textContent), never as markup, and never assumed to be of the type the
// daemon would send. One screen's odd data breaks nothing else.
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
  me: null,
};

// Any value as text: a string as it is, nothing as "", anything else as JSON.
function text(value) {
  if (value === null || value === undefined) return "";
  if (typeof value === "string") return value;
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  try {
    return JSON.stringify(value);
  } catch (e) {
    return "?";
  }
}

function num(value) {
  return typeof value === "number" && Number.isFinite(value) ? value : null;
}

function obj(value) {
  return value !== null && typeof value === "object" && !Array.isArray(value) ? value : {};
}

function list(value) {
  return Array.isArray(value) ? value : [];
}

function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = text(value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, text(value));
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
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    throw new Error(response.statusText || "the console answered something that is not JSON");
  }
  if (!response.ok) throw new Error(text(obj(body).error) || response.statusText);
  return body;
}

function ago(seconds) {
  if (num(seconds) === null) return "never";
  const s = Math.max(0, Math.round(Date.now() / 1000 - seconds));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} days ago`;
}

function bytes(n) {
  if (num(n) === null) return "?";
  if (n >= 1 << 30) return `${(n / (1 << 30)).toFixed(1)} GB`;
  return `${Math.round(n / (1 << 20))} MiB`;
}

function healthLine(health) {
  const h = obj(health);
  const parts = [];
  if (num(h.disk_free_bytes) !== null) parts.push(`Disk ${bytes(h.disk_free_bytes)} free`);
  if (num(h.mem_available_bytes) !== null) parts.push(`RAM ${bytes(h.mem_available_bytes)} free`);
  if (num(h.uptime_s) !== null) parts.push(`up ${Math.floor(h.uptime_s / 86400)} days`);
  if (num(h.temperature_c) !== null) parts.push(`${h.temperature_c} °C`);
  return parts.length ? parts.join(" · ") : null;
}

function screenLine(screen) {
  if (screen === null || screen === undefined) return null;
  const s = obj(screen);
  if (s.display_off === true) return "display off on purpose";
  if (s.error !== undefined) return `cannot be read: ${text(s.error)}`;
  return `${s.black === true ? "black" : "shows a picture"}, unchanged for ${text(s.unchanged_s)} s`;
}

function name(screen) {
  return text(screen.hostname) || text(screen.machine_id);
}

// --- the list of screens ------------------------------------------------------

function matches(screen, filter) {
  if (!filter) return true;
  const words = [text(screen.hostname), text(screen.machine_id), text(screen.app),
                 screen.online ? "online" : "offline", ...list(screen.attention).map(text)];
  const all = words.join(" ").toLowerCase();
  return filter.toLowerCase().split(/\s+/).every((word) => all.includes(word));
}

function shown() {
  const filter = document.getElementById("filter").value.trim();
  const sort = document.getElementById("sort").value;
  const result = state.screens.filter((s) => matches(s, filter));
  const byName = (a, b) => name(a).localeCompare(name(b));
  if (sort === "seen") result.sort((a, b) => (num(b.last_seen) || 0) - (num(a.last_seen) || 0) || byName(a, b));
  else if (sort === "attention") result.sort((a, b) => list(b.attention).length - list(a.attention).length || byName(a, b));
  else result.sort(byName);
  return result;
}

function answerNode(machineId) {
  const answer = state.answers.get(machineId);
  if (answer === undefined) return null;
  if (answer === "waiting") return el("div", { class: "answer", text: "waiting for the answer…" });
  if (answer === "not reached") return el("div", { class: "answer notreached", text: "not reached: offline" });
  const a = obj(answer);
  const status = typeof a.status === "string" ? a.status : ("error" in a ? "invalid" : "?");
  const picture = ["take_screenshot", "take_rtsp_screenshot"].includes(state.asked.get(machineId));
  let said;
  if ("error" in a) said = text(a.error);
  else if (picture && status === "ok" && typeof a.response === "string") {
    said = `a picture of ${Math.round(a.response.length * 3 / 4 / 1024)} KiB`;
  } else said = text("response" in a ? a.response : answer);
  return el("div", { class: `answer ${status.replace(/[^a-z]/g, "")}`, "data-status": status },
            `${status}: ${said.slice(0, 300)}`);
}

function card(screen) {
  const id = text(screen.machine_id);
  const checkbox = el("input", { type: "checkbox", "aria-label": `select ${name(screen)}` });
  checkbox.checked = state.selected.has(id);
  checkbox.addEventListener("change", () => {
    if (checkbox.checked) state.selected.add(id);
    else state.selected.delete(id);
    updateSelected();
  });
  const picture = num(screen.picture) !== null
    ? el("img", { src: `/uploads/${screen.picture}`, alt: `screen of ${name(screen)}` })
    : el("div", { class: "nopicture", text: "no picture yet" });
  const facts = el("dl");
  const fact = (label, value) => {
    if (value === null || value === undefined || value === "") return;
    facts.append(el("dt", { text: label }), el("dd", { text: value }));
  };
  fact("app", screen.app ? `${text(screen.app)} (runs)` : screen.app_config ? `${text(screen.app_config)} (not running)` : null);
  fact("rotation", screen.rotation);
  fact("screen", screenLine(screen.screen));
  fact("display", screen.display_power);
  fact("health", healthLine(screen.health));
  fact("version", screen.version);
  fact("last error", screen.last_error);
  fact("attention", list(screen.attention).map(text).join(", "));
  const refresh = el("button", { type: "button", text: "refresh picture" });
  refresh.addEventListener("click", () => send([id], { command: "take_screenshot" }, false));
  const attention = list(screen.attention).length > 0;
  const classes = ["card", screen.online ? "online" : "offline", attention ? "attention" : ""];
  const node = el("article", { class: classes.join(" "), "data-machine-id": id },
    el("div", { class: "top" }, checkbox,
       el("a", { class: "name", href: `/screen/${encodeURIComponent(id)}`, text: text(screen.hostname) || "(no host name)" })),
    el("div", { class: "id", text: id.slice(0, 8) }),
    el("div", { class: `status ${screen.online ? "online" : "offline"}`,
                text: `${screen.online ? "online" : "offline"} since ${ago(screen.since)}` }),
    picture, facts);
  if (canCommand()) node.append(refresh);
  const answer = answerNode(id);
  if (answer) node.append(answer);
  return node;
}

// Each card on its own: a screen whose data cannot be drawn shows that much,
// and every other card is drawn.
function safeCard(screen) {
  try {
    return card(screen);
  } catch (e) {
    return el("article", { class: "card attention", "data-machine-id": text(obj(screen).machine_id) },
              el("div", { text: `${text(obj(screen).machine_id)}: this screen's data cannot be shown` }));
  }
}

function render() {
  const total = state.screens.length;
  const online = state.screens.filter((s) => s.online === true).length;
  const needing = state.screens.filter((s) => list(s.attention).length);
  document.getElementById("summary").textContent =
    `${online} of ${total} online · ${needing.length} need${needing.length === 1 ? "s" : ""} attention`;
  const reasons = document.getElementById("reasons");
  reasons.replaceChildren(...needing.slice(0, 8).map((s) =>
    el("li", { text: `${text(s.hostname) || text(s.machine_id).slice(0, 8)}: ${list(s.attention).map(text).join(", ")}` })));
  document.getElementById("screens").replaceChildren(...shown().map(safeCard));
  updateSelected();
}

function updateSelected() {
  document.getElementById("selected-count").textContent = `${state.selected.size} selected`;
  document.getElementById("send").textContent = `Send to ${state.selected.size} selected`;
}

async function refresh() {
  try {
    const screens = await api("/api/screens");
    state.screens = list(screens).filter((s) => s !== null && typeof s === "object");
    render();
  } catch (e) {
    document.getElementById("summary").textContent = `cannot reach the console: ${e.message}`;
  }
}

function canCommand() {
  return state.me && (state.me.role === "operator" || state.me.role === "admin");
}

// --- the command form, made from the catalogue's shapes --------------------------

// Builds the inputs for a shape; returns a function that reads the value.
function form(shape, label, into) {
  if (shape === "string" || shape === "number" || shape === "integer") {
    const numeric = shape !== "string";
    const input = el("input", { type: numeric ? "number" : "text", step: shape === "integer" ? "1" : "any",
                                min: shape === "integer" ? "0" : "", "data-field": label });
    into.append(el("label", {}, label, input));
    return () => (numeric ? (input.value === "" ? "" : Number(input.value)) : input.value);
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
  const commandName = document.getElementById("command-name").value;
  const entry = state.catalogue.find((c) => c.name === commandName);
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
    let result;
    try {
      result = obj(await api(`/api/commands/${batch}`));
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
      continue;
    }
    const answers = obj(result.answers);
    const notReached = list(result.not_reached);
    let waiting = 0;
    for (const id of targets) {
      if (notReached.includes(id)) state.answers.set(id, "not reached");
      else if (answers[id] !== null && answers[id] !== undefined) state.answers.set(id, answers[id]);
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
  if (!canCommand()) document.getElementById("command").hidden = true;
  const catalogue = obj(await api("/api/catalogue"));
  state.catalogue = list(catalogue.commands).filter((c) => !["update_daemon", "set_device_token"].includes(c.name));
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
    for (const s of shown()) state.selected.add(text(s.machine_id));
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
  return num(t) !== null ? new Date(t * 1000).toLocaleString() : "";
}

async function showScreen(machineId) {
  document.getElementById("fleet").hidden = true;
  document.getElementById("screen-page").hidden = false;
  const s = obj(await api(`/api/screens/${encodeURIComponent(machineId)}`));
  document.getElementById("screen-title").textContent = `${text(s.hostname) || "(no host name)"} · ${text(s.machine_id)}`;
  const facts = document.getElementById("screen-facts");
  facts.replaceChildren();
  for (const [label, value] of [["status", `${s.online ? "online" : "offline"} since ${time(s.since)}`],
                                ["last seen", time(s.last_seen)], ["first seen", time(s.first_seen)],
                                ["app", text(s.app) || "none"], ["version", text(s.version) || "?"],
                                ["attention", list(s.attention).map(text).join(", ") || "none"]]) {
    facts.append(el("dt", { text: label }), el("dd", { text: value }));
  }
  document.getElementById("screen-uploads").replaceChildren(...list(s.uploads).filter((u) => num(obj(u).id) !== null)
    .map((u) => el("img", { src: `/uploads/${u.id}`, alt: time(u.at), title: time(u.at) })));
  document.querySelector("#screen-answers tbody").replaceChildren(...list(s.answers).map((a) => el("tr", {},
    el("td", { text: time(obj(a).at) }), el("td", { text: obj(a).command }), el("td", { text: obj(a).status }),
    el("td", { text: text(obj(a).payload).slice(0, 500) }))));
  document.querySelector("#screen-history tbody").replaceChildren(...list(s.history).map((h) => el("tr", {},
    el("td", { text: time(obj(h).at) }), el("td", { text: obj(h).event }))));
  document.getElementById("screen-state").textContent = JSON.stringify(s.state, null, 2);
}

document.addEventListener("DOMContentLoaded", async () => {
  try {
    state.me = obj(await api("/api/whoami"));
    document.getElementById("whoami").textContent = `${text(state.me.name)} (${text(state.me.role)})`;
    document.getElementById("open-enrollment").hidden = state.me.enroll_open !== true;
    if (state.me.role === "viewer") document.getElementById("audit-link").hidden = true;
  } catch (e) {
    return;
  }
  const m = window.location.pathname.match(/^\/screen\/(.+)$/);
  if (m) showScreen(decodeURIComponent(m[1]));
  else setUpFleet();
});
