// One screen's page: what it is, its pictures, its answers as readable text
// (pictures as pictures), its connections, its last state report, its log on
// demand, and a command to send it.
"use strict";

let screenId = null;

function fact(into, label, value) {
  into.append(el("dt", { text: label }), el("dd", { text: value }));
}

async function showScreen(machineId) {
  screenId = machineId;
  const s = obj(await api(`/api/screens/${encodeURIComponent(machineId)}`));
  document.getElementById("screen-title").textContent = `${text(s.hostname) || "(no host name)"} · ${text(s.machine_id)}`;
  const facts = document.getElementById("screen-facts");
  facts.replaceChildren();
  for (const [label, value] of [["status", `${s.online ? "online" : "offline"} since ${when(s.since)}`],
                                ["last seen", when(s.last_seen)], ["first seen", when(s.first_seen)],
                                ["tags", list(s.tags).map(text).join(", ") || "none"],
                                ["app", text(s.app) || "none"], ["version", text(s.version) || "?"],
                                ["health", healthLine(s.health) || "?"],
                                ["attention", list(s.attention).map(text).join(", ") || "none"]]) {
    fact(facts, label, value);
  }
  document.getElementById("screen-uploads").replaceChildren(...list(s.uploads).filter((u) => num(obj(u).id) !== null)
    .map((u) => el("img", { src: `/uploads/${u.id}`, alt: when(u.at), title: when(u.at) })));
  document.getElementById("screen-answers").replaceChildren(...list(s.answers).map((a) => {
    const entry = obj(a);
    return el("article", { class: "answer-entry" },
      el("div", { class: "answer-head", text: `${when(entry.at)} · ${text(entry.command)}` }),
      answerNode(entry.payload, text(entry.command)));
  }));
  document.querySelector("#screen-history tbody").replaceChildren(...list(s.history).map((h) => el("tr", {},
    el("td", { text: when(obj(h).at) }), el("td", { text: obj(h).event }))));
  document.getElementById("screen-state").textContent = JSON.stringify(s.state, null, 2) ?? "";
}

// Sends one command to this screen (it does not wait if the screen is
// offline) and shows its answer in `into`.
async function ask(command, into) {
  into.replaceChildren(el("p", { text: "waiting for the answer…" }));
  let batch;
  try {
    ({ batch } = await sendJson("/api/commands", "POST", { targets: [screenId], command, expires_in: 0 }));
  } catch (e) {
    into.replaceChildren(el("p", { class: "error", text: e.message }));
    return;
  }
  const result = await follow(batch, () => {});
  const state = obj(obj(result).states)[screenId];
  if (state === "answered") into.replaceChildren(answerNode(obj(result.answers)[screenId], command.command, 300000));
  else into.replaceChildren(el("p", { class: "error", text: state === "not reached" ? "not reached: the screen is offline" : "no answer" }));
  showScreen(screenId);
}

async function setUpScreen(me, machineId) {
  document.getElementById("screen-page").hidden = false;
  await showScreen(machineId);
  if (!canCommand(me)) {
    document.getElementById("screen-command").hidden = true;
    document.getElementById("screen-log-section").hidden = true;
    return;
  }
  const readCommand = commandChooser(await catalogue(), document.getElementById("screen-command-name"),
                                     document.getElementById("screen-params"));
  document.getElementById("screen-send").addEventListener("click",
    () => ask(readCommand(), document.getElementById("screen-command-answer")));
  document.getElementById("screen-log-refresh").addEventListener("click", () => {
    const lines = Number(document.getElementById("screen-log-lines").value);
    ask({ command: "get_log", params: { lines } }, document.getElementById("screen-log"));
  });
}

onPage((me) => {
  const m = window.location.pathname.match(/^\/screen\/(.+)$/);
  if (m) setUpScreen(me, decodeURIComponent(m[1]));
  else setUpFleet(me);
});
