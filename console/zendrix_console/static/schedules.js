// The schedules page: the commands the console sends by the clock, each with
// its next and last run; a form for a new one; removal.
"use strict";

let mayChange = false;

function aimText(s) {
  return list(s.tags).length ? `tagged ${list(s.tags).map(text).join(" or ")}`
    : `${list(s.targets).length} screen${list(s.targets).length === 1 ? "" : "s"}`;
}

async function showSchedules() {
  const schedules = list(obj(await api("/api/schedules")).schedules).map(obj);
  document.querySelector("#schedules tbody").replaceChildren(...schedules.map((s) => {
    const remove = el("button", { type: "button", text: "Remove", onclick: async () => {
      if (!window.confirm(`Remove the schedule of ${text(obj(s.command).command)}?`)) return;
      await sendJson(`/api/schedules/${encodeURIComponent(text(s.id))}`, "DELETE", {});
      showSchedules();
    } });
    return el("tr", { "data-schedule-id": text(s.id) },
      el("td", { text: text(obj(s.command).command) }), el("td", { text: aimText(s) }),
      el("td", { text: `${text(s.cron)} (${text(s.timezone)})` }), el("td", { text: when(s.next_run) }),
      el("td", { text: s.last_run ? `${when(s.last_run)}${s.last_batch ? ` · batch ${text(s.last_batch).slice(0, 8)}` : ""}` : "never" }),
      el("td", {}, ...(mayChange ? [remove] : [])));
  }));
}

onPage(async (me) => {
  mayChange = canCommand(me);
  await showSchedules();
  if (!mayChange) {
    document.getElementById("new-schedule").hidden = true;
    return;
  }
  const zone = document.getElementById("schedule-timezone");
  zone.value = Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  const readCommand = commandChooser(await catalogue(), document.getElementById("schedule-command"),
                                     document.getElementById("schedule-params"));
  document.getElementById("schedule-add").addEventListener("click", async () => {
    const errorNode = document.getElementById("schedule-error");
    errorNode.textContent = "";
    const tags = document.getElementById("schedule-tags").value.split(/[\s,]+/).filter((t) => t);
    try {
      await sendJson("/api/schedules", "POST", { tags, command: readCommand(),
        cron: document.getElementById("schedule-cron").value.trim(), timezone: zone.value.trim() });
    } catch (e) {
      errorNode.textContent = e.message;
      return;
    }
    showSchedules();
  });
});
