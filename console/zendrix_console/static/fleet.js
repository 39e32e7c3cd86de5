// The fleet page: the screens as a table or a wall of pictures, one page of
// them at a time, filtered and sorted by the console (so that it stays quick
// at ten thousand screens). The address keeps the view: a link or a reload
// shows the same page. A refresh updates the rows in place.
"use strict";

const REFRESH_MS = 5000;
const CONFIRM = new Set(["force_restart", "set_app"]);
const VIEW_KEYS = ["view", "page", "per_page", "sort", "order", "q", "tag", "online", "attention"];
const DEFAULTS = { view: "table", page: "1", per_page: "50", sort: "name", order: "asc", q: "", tag: "", online: "",
                   attention: "" };

const fleet = {
  view: { ...DEFAULTS },
  page: null,                // the last answer of /api/screens
  selected: new Set(),       // machine ids; kept across refreshes and pages
  answers: new Map(),        // machine id -> [state, answer] of the current batch
  asked: null,               // the current batch's command name
  batch: null,
  me: null,
  readCommand: null,
};

// --- the view in the address -----------------------------------------------------

function readView() {
  const q = new URLSearchParams(window.location.search);
  for (const key of VIEW_KEYS) fleet.view[key] = q.get(key) ?? DEFAULTS[key];
  if (!["table", "wall"].includes(fleet.view.view)) fleet.view.view = "table";
}

function setView(changes, keepPage = false) {
  Object.assign(fleet.view, changes);
  if (!keepPage) fleet.view.page = "1";
  const q = new URLSearchParams();
  for (const key of VIEW_KEYS) if (fleet.view[key] !== DEFAULTS[key]) q.set(key, fleet.view[key]);
  const search = q.toString();
  window.history.replaceState(null, "", search ? `/?${search}` : "/");
  showControls();
  refresh();
}

function showControls() {
  const v = fleet.view;
  document.getElementById("filter").value = v.q;
  document.getElementById("sort").value = v.sort;
  document.getElementById("order").value = v.order;
  document.getElementById("online-filter").value = v.online;
  document.getElementById("attention-filter").checked = v.attention === "1";
  document.getElementById("per-page").value = v.per_page;
  document.getElementById("view-table").classList.toggle("chosen", v.view === "table");
  document.getElementById("view-wall").classList.toggle("chosen", v.view === "wall");
  document.getElementById("screens").hidden = v.view !== "wall";
  document.getElementById("table").hidden = v.view !== "table";
}

function apiQuery() {
  const v = fleet.view;
  const q = new URLSearchParams({ page: v.page, per_page: v.per_page, sort: v.sort, order: v.order });
  if (v.q) q.set("q", v.q);
  if (v.tag) q.set("tag", v.tag);
  if (v.online) q.set("online", v.online);
  if (v.attention) q.set("attention", v.attention);
  return q.toString();
}

// --- one screen as a row or a card ----------------------------------------------------

function answerCell(id) {
  const got = fleet.answers.get(id);
  if (got === undefined) return null;
  const [state, answer] = got;
  const words = { pending: "waiting for the answer…", sending: "waiting for the answer…",
                  sent: "waiting for the answer…", waiting: "waiting for the screen to connect",
                  expired: "expired: the screen did not connect in time", "not reached": "not reached: offline" };
  if (state !== "answered") {
    return el("div", { class: `answer ${state.replace(/[^a-z]/g, "")}`, text: words[state] || state });
  }
  const [status, line] = answerLine(answer, fleet.asked);
  return el("div", { class: `answer ${status.replace(/[^a-z]/g, "")}`, "data-status": status }, line);
}

function checkbox(id, label) {
  const box = el("input", { type: "checkbox", "aria-label": `select ${label}` });
  box.checked = fleet.selected.has(id);
  box.addEventListener("change", () => {
    if (box.checked) fleet.selected.add(id);
    else fleet.selected.delete(id);
    updateSelected();
  });
  return box;
}

function nameLink(screen) {
  return el("a", { class: "name", href: `/screen/${encodeURIComponent(text(screen.machine_id))}`,
                   text: text(screen.hostname) || "(no host name)" });
}

function tagList(screen) {
  return el("span", { class: "tags" }, ...list(screen.tags).map((t) => el("span", { class: "tag", text: t })));
}

function status(screen) {
  return el("span", { class: `status ${screen.online ? "online" : "offline"}`,
                      text: `${screen.online ? "online" : "offline"} since ${ago(screen.since)}` });
}

function appText(screen) {
  return screen.app ? `${text(screen.app)} (runs)` : screen.app_config ? `${text(screen.app_config)} (not running)` : "";
}

function row(screen) {
  const id = text(screen.machine_id);
  const attention = list(screen.attention).map(text).join(", ");
  const answer = answerCell(id);
  return el("tr", { class: `row ${screen.online ? "online" : "offline"}${attention ? " attention" : ""}`,
                    "data-machine-id": id },
    el("td", {}, checkbox(id, name(screen))),
    el("td", {}, nameLink(screen), el("div", { class: "id", text: id.slice(0, 8) })),
    el("td", {}, tagList(screen)),
    el("td", {}, status(screen)),
    el("td", { text: appText(screen) }),
    el("td", { text: ago(screen.last_seen) }),
    el("td", { text: healthLine(screen.health) || "" }),
    el("td", { class: "attention-cell", text: attention }),
    el("td", { class: "answer-cell" }, ...(answer ? [answer] : [])));
}

function card(screen) {
  const id = text(screen.machine_id);
  const picture = num(screen.picture) !== null
    ? el("img", { src: `/uploads/${screen.picture}`, alt: `screen of ${name(screen)}` })
    : el("div", { class: "nopicture", text: "no picture yet" });
  const facts = el("dl");
  const fact = (label, value) => {
    if (value === null || value === undefined || value === "") return;
    facts.append(el("dt", { text: label }), el("dd", { text: value }));
  };
  fact("app", appText(screen));
  fact("rotation", screen.rotation);
  fact("screen", screenLine(screen.screen));
  fact("display", screen.display_power);
  fact("health", healthLine(screen.health));
  fact("version", screen.version);
  fact("last error", screen.last_error);
  fact("attention", list(screen.attention).map(text).join(", "));
  const attention = list(screen.attention).length > 0;
  const node = el("article", { class: `card ${screen.online ? "online" : "offline"}${attention ? " attention" : ""}`,
                               "data-machine-id": id },
    el("div", { class: "top" }, checkbox(id, name(screen)), nameLink(screen)),
    el("div", { class: "id", text: id.slice(0, 8) }), tagList(screen), el("div", {}, status(screen)), picture, facts);
  if (canCommand(fleet.me)) {
    node.append(el("button", { type: "button", text: "refresh picture",
                               onclick: () => send({ targets: [id] }, { command: "take_screenshot" }, false) }));
  }
  const answer = answerCell(id);
  if (answer) node.append(answer);
  return node;
}

// Each screen on its own: one whose data cannot be drawn shows that much.
function drawn(screen, make) {
  try {
    return make(screen);
  } catch (e) {
    const id = text(obj(screen).machine_id);
    return el(make === row ? "tr" : "article", { class: "attention", "data-machine-id": id },
              el(make === row ? "td" : "div", { text: `${id}: this screen's data cannot be shown` }));
  }
}

// Puts the page's screens into `container` in order, changing only the nodes
// whose screen changed: the scroll position and the focus stay.
function place(container, screens, make) {
  const old = new Map([...container.children].map((n) => [n.getAttribute("data-machine-id"), n]));
  let before = container.firstChild;
  for (const screen of screens) {
    const id = text(obj(screen).machine_id);
    const key = JSON.stringify(screen) + JSON.stringify(fleet.answers.get(id) ?? null) + fleet.selected.has(id);
    let node = old.get(id);
    old.delete(id);
    if (!node || node.dataset.key !== key) {
      const fresh = drawn(screen, make);
      fresh.dataset.key = key;
      if (node) {
        if (node === before) before = fresh;
        node.replaceWith(fresh);
      }
      node = fresh;
    }
    if (node !== before) container.insertBefore(node, before);
    before = node.nextSibling;
  }
  for (const node of old.values()) node.remove();
}

function render() {
  const page = obj(fleet.page);
  const screens = list(page.screens).filter((s) => s !== null && typeof s === "object");
  const counts = obj(page.counts);
  document.getElementById("summary").textContent =
    `${text(counts.online)} of ${text(counts.all)} online · ${text(counts.attention)} need${counts.attention === 1 ? "s" : ""} attention`;
  document.getElementById("page-info").textContent =
    `${text(page.total)} shown · page ${text(page.page)} of ${text(page.pages)}`;
  document.getElementById("previous").disabled = !(page.page > 1);
  document.getElementById("next").disabled = !(page.page < page.pages);
  const tagSelect = document.getElementById("tag-filter");
  const tags = Object.keys(obj(page.tags));
  const options = ["", ...new Set([...tags, ...(fleet.view.tag ? [fleet.view.tag] : [])])];
  if (JSON.stringify([...tagSelect.options].map((o) => o.value)) !== JSON.stringify(options)) {
    tagSelect.replaceChildren(...options.map((t) => el("option", { value: t, text: t || "every tag" })));
    // The tag a command is aimed at stays chosen while tags come and go.
    const aim = document.getElementById("command-tag");
    const aimed = aim.value;
    aim.replaceChildren(...options.map((t) => el("option", { value: t, text: t || "(the selected screens)" })));
    aim.value = options.includes(aimed) ? aimed : "";
  }
  tagSelect.value = fleet.view.tag;
  if (fleet.view.view === "table") place(document.querySelector("#table tbody"), screens, row);
  else place(document.getElementById("screens"), screens, card);
  updateSelected();
}

function updateSelected() {
  document.getElementById("selected-count").textContent = `${fleet.selected.size} selected`;
  const tag = document.getElementById("command-tag").value;
  document.getElementById("send").textContent = tag ? `Send to the screens tagged ${tag}`
    : `Send to ${fleet.selected.size} selected`;
}

let refreshing = null;
async function refresh() {
  const query = apiQuery();
  refreshing = query;
  try {
    const page = await api(`/api/screens?${query}`);
    if (refreshing !== query) return;  // the view changed meanwhile
    fleet.page = page;
    render();
  } catch (e) {
    document.getElementById("summary").textContent = `cannot reach the console: ${e.message}`;
  }
}

// --- commands and tags ------------------------------------------------------------------

async function send(aim, command, confirmFirst = true) {
  const errorNode = document.getElementById("command-error");
  errorNode.textContent = "";
  document.getElementById("command-status").textContent = "";
  if (!aim.tags && !aim.targets.length) {
    errorNode.textContent = "Select one or more screens, or a tag, first.";
    return;
  }
  const how = aim.tags ? `the screens tagged ${aim.tags[0]}` : `${aim.targets.length} screen${aim.targets.length === 1 ? "" : "s"}`;
  if (confirmFirst && CONFIRM.has(command.command) && !window.confirm(`Send ${command.command} to ${how}?`)) return;
  const body = { ...aim, command };
  const expires = document.getElementById("expires-in").value;
  if (expires !== "") body.expires_in = Number(expires) * 3600;
  let batch;
  try {
    ({ batch } = await sendJson("/api/commands", "POST", body));
  } catch (e) {
    errorNode.textContent = e.message;  // a malformed field, named before anything was sent
    return;
  }
  fleet.batch = batch;
  fleet.asked = command.command;
  fleet.answers.clear();
  document.getElementById("command-status").textContent = `${command.command} sent to ${how}`;
  follow(batch, (result) => {
    const answers = obj(result.answers);
    for (const [id, state] of Object.entries(obj(result.states))) fleet.answers.set(id, [state, answers[id]]);
    const counted = {};
    for (const state of Object.values(obj(result.states))) counted[state] = (counted[state] || 0) + 1;
    document.getElementById("command-status").textContent = `${command.command} to ${how}: ` +
      Object.entries(counted).map(([state, n]) => `${n} ${state}`).join(", ");
    render();
  }, () => fleet.batch === batch);
}

async function editTags(change) {
  const errorNode = document.getElementById("command-error");
  errorNode.textContent = "";
  const tag = document.getElementById("tag-name").value.trim();
  if (!fleet.selected.size || !tag) {
    errorNode.textContent = "Select screens and name a tag first.";
    return;
  }
  try {
    await sendJson("/api/screens", "PATCH", { targets: [...fleet.selected], [change]: [tag] });
  } catch (e) {
    errorNode.textContent = e.message;
    return;
  }
  refresh();
}

async function setUpFleet(me) {
  fleet.me = me;
  document.getElementById("fleet").hidden = false;
  readView();
  showControls();
  if (!canCommand(me)) {
    document.getElementById("command").hidden = true;
    document.getElementById("tagging").hidden = true;
  } else {
    fleet.readCommand = commandChooser(await catalogue(), document.getElementById("command-name"),
                                       document.getElementById("params"));
  }
  document.getElementById("send").addEventListener("click", () => {
    const tag = document.getElementById("command-tag").value;
    send(tag ? { tags: [tag] } : { targets: [...fleet.selected] }, fleet.readCommand());
  });
  document.getElementById("command-tag").addEventListener("change", updateSelected);
  document.getElementById("add-tag").addEventListener("click", () => editTags("add"));
  document.getElementById("remove-tag").addEventListener("click", () => editTags("remove"));
  let typing = null;
  document.getElementById("filter").addEventListener("input", (event) => {
    clearTimeout(typing);
    typing = setTimeout(() => setView({ q: event.target.value.trim() }), 300);
  });
  document.getElementById("sort").addEventListener("change", (e) => setView({ sort: e.target.value }));
  document.getElementById("order").addEventListener("change", (e) => setView({ order: e.target.value }));
  document.getElementById("tag-filter").addEventListener("change", (e) => setView({ tag: e.target.value }));
  document.getElementById("online-filter").addEventListener("change", (e) => setView({ online: e.target.value }));
  document.getElementById("attention-filter").addEventListener("change",
    (e) => setView({ attention: e.target.checked ? "1" : "" }));
  document.getElementById("per-page").addEventListener("change", (e) => setView({ per_page: e.target.value }));
  document.getElementById("view-table").addEventListener("click", () => setView({ view: "table" }, true));
  document.getElementById("view-wall").addEventListener("click", () => setView({ view: "wall" }, true));
  document.getElementById("previous").addEventListener("click",
    () => setView({ page: String(Math.max(1, Number(fleet.view.page) - 1)) }, true));
  document.getElementById("next").addEventListener("click",
    () => setView({ page: String(Number(fleet.view.page) + 1) }, true));
  for (const th of document.querySelectorAll("#table th[data-sort]")) {
    th.addEventListener("click", () => {
      const sort = th.getAttribute("data-sort");
      setView({ sort, order: fleet.view.sort === sort && fleet.view.order === "asc" ? "desc" : "asc" });
    });
  }
  document.getElementById("select-page").addEventListener("click", () => {
    for (const s of list(obj(fleet.page).screens)) fleet.selected.add(text(obj(s).machine_id));
    render();
  });
  document.getElementById("select-none").addEventListener("click", () => {
    fleet.selected.clear();
    render();
  });
  await refresh();
  setInterval(refresh, REFRESH_MS);
}
