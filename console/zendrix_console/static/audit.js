// The audit log: every state-changing action and every refused screen,
// newest first, filtered on the server. Every value is shown as text.
"use strict";

function text(value) {
  if (value === null || value === undefined) return "";
  return typeof value === "string" ? value : JSON.stringify(value);
}

function cell(value) {
  const td = document.createElement("td");
  td.textContent = text(value);
  return td;
}

async function show() {
  const query = new URLSearchParams();
  for (const name of ["who", "action", "target"]) {
    const value = document.getElementById(`filter-${name}`).value.trim();
    if (value) query.set(name, value);
  }
  history.replaceState(null, "", `/audit${query.toString() ? "?" + query : ""}`);
  document.getElementById("csv").href = `/api/audit.csv?${query}`;
  const error = document.getElementById("audit-error");
  error.textContent = "";
  const response = await fetch(`/api/audit?${query}`, { credentials: "same-origin" });
  if (response.status === 401) {
    window.location.assign("/login");
    return;
  }
  let body = {};
  try {
    body = await response.json();
  } catch (e) {
    body = { error: response.statusText };
  }
  if (!response.ok) {
    error.textContent = text(body.error);
    return;
  }
  const rows = (Array.isArray(body.entries) ? body.entries : []).map((e) => {
    const tr = document.createElement("tr");
    const at = typeof e.at === "number" ? new Date(e.at * 1000).toLocaleString() : "";
    tr.append(cell(at), cell(e.who), cell(e.action), cell(Array.isArray(e.targets) ? e.targets.join(" ") : e.targets),
              cell(e.outcome));
    return tr;
  });
  document.querySelector("#audit tbody").replaceChildren(...rows);
}

document.addEventListener("DOMContentLoaded", () => {
  const params = new URLSearchParams(window.location.search);
  for (const name of ["who", "action", "target"]) {
    document.getElementById(`filter-${name}`).value = params.get(name) || "";
  }
  document.getElementById("audit-filters").addEventListener("submit", (event) => {
    event.preventDefault();
    show();
  });
  show();
});
