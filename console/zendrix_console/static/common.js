// What every page of the console shares. Everything a screen sends (host
// names, app names, error texts, state members, answers) is untrusted text of
// any type: it is turned into a string by text() and put into the page as
// text (textContent), never as markup, and never assumed to be of the type
// the daemon would send. One screen's odd data breaks nothing else.
"use strict";

const PICTURE_COMMANDS = ["take_screenshot", "take_rtsp_screenshot"];
const NOT_SENT_HERE = ["update_daemon", "set_device_token"];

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

function sendJson(path, method, value) {
  return api(path, { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(value) });
}

function ago(seconds) {
  if (num(seconds) === null) return "never";
  const s = Math.max(0, Math.round(Date.now() / 1000 - seconds));
  if (s < 60) return `${s} s ago`;
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} days ago`;
}

function when(t) {
  return num(t) !== null ? new Date(t * 1000).toLocaleString() : "";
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

function canCommand(me) {
  return me && (me.role === "operator" || me.role === "admin");
}

// The header's part: who is logged in; what a viewer does not see.
async function whoami() {
  const me = obj(await api("/api/whoami"));
  document.getElementById("whoami").textContent = `${text(me.name)} (${text(me.role)})`;
  const banner = document.getElementById("open-enrollment");
  if (banner) banner.hidden = me.enroll_open !== true;
  if (me.role === "viewer") document.getElementById("audit-link").hidden = true;
  return me;
}

// Starts a page once it is loaded and the header knows who is logged in
// (not logged in: api() has gone to the login page).
function onPage(start) {
  document.addEventListener("DOMContentLoaded", async () => {
    let me;
    try {
      me = await whoami();
    } catch (e) {
      return;
    }
    await start(me);
  });
}

// --- a command's form, made from the catalogue's shapes ------------------------

async function catalogue() {
  const c = obj(await api("/api/catalogue"));
  return list(c.commands).filter((entry) => !NOT_SENT_HERE.includes(entry.name));
}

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

// A command chooser: a select of the catalogue's commands and the form of
// the chosen one's parameters. Returns a function that reads the command.
function commandChooser(entries, select, params) {
  let readParams = null;
  for (const c of entries) select.append(el("option", { value: c.name, text: c.name }));
  const choose = () => {
    const entry = entries.find((c) => c.name === select.value);
    params.replaceChildren();
    readParams = entry && entry.params ? form(entry.params, "params", params) : null;
  };
  select.addEventListener("change", choose);
  choose();
  return () => {
    const command = { command: select.value };
    if (readParams) command.params = readParams();
    return command;
  };
}

// --- answers as an operator reads them -------------------------------------------

// An answer's words in one short line (the wall's and the table's).
function answerLine(answer, command) {
  const a = obj(answer);
  const status = typeof a.status === "string" ? a.status : ("error" in a ? "invalid" : "?");
  let said;
  if ("error" in a) said = text(a.error);
  else if (PICTURE_COMMANDS.includes(command) && status === "ok" && typeof a.response === "string") {
    said = `a picture of ${Math.round(a.response.length * 3 / 4 / 1024)} KiB`;
  } else said = text("response" in a ? a.response : answer);
  return [status, `${status}: ${said.slice(0, 300)}`];
}

// An answer in full: a picture as a picture, text as lines, anything else as
// indented JSON; what is very long is cut, saying how much was left out.
function answerNode(answer, command, limit = 20000) {
  const a = obj(answer);
  const [status] = answerLine(answer, command);
  const box = el("div", { class: `answer-full ${status.replace(/[^a-z]/g, "")}`, "data-status": status });
  box.append(el("div", { class: "answer-status", text: status }));
  if (PICTURE_COMMANDS.includes(command) && status === "ok" && typeof a.response === "string" &&
      /^[A-Za-z0-9+/=\s]*$/.test(a.response)) {
    try {
      const raw = atob(a.response.replace(/\s/g, ""));
      const data = new Uint8Array(raw.length);
      for (let i = 0; i < raw.length; ++i) data[i] = raw.charCodeAt(i);
      const type = data[0] === 0x89 ? "image/png" : "image/jpeg";
      const img = el("img", { class: "answer-picture", alt: `the picture ${command} answered` });
      img.src = URL.createObjectURL(new Blob([data], { type }));
      box.append(img);
      return box;
    } catch (e) {
      // not Base64 after all: shown as text below
    }
  }
  let body = "error" in a ? a.error : "response" in a ? a.response : answer;
  body = typeof body === "string" ? body : JSON.stringify(body, null, 2) ?? "";
  const cut = body.length > limit ? `\n… ${body.length - limit} more characters` : "";
  box.append(el("pre", { class: "answer-text", text: body.slice(0, limit) + cut }));
  return box;
}

// Follows a batch until every screen it meant has answered, expired or was
// not reached; `update(result)` is called with each reading.
async function follow(batch, update, isCurrent = () => true) {
  for (let i = 0; i < 900 && isCurrent(); ++i) {
    let result = null;
    try {
      result = obj(await api(`/api/commands/${batch}`));
    } catch (e) {
      result = null;
    }
    if (result) {
      update(result);
      const open = Object.values(obj(result.states)).filter((s) => ["pending", "sending", "sent"].includes(s));
      if (!open.length) return result;
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  return null;
}
