// The launcher page. It reaches the core only through the shell's script bridge; for now it lists the
// saved institutions, and the editor, switcher and events join it as the commands behind them arrive.
"use strict";

const $ = (id) => document.getElementById(id);

function bridge() {
  const halvix = window.__HALVIX__;
  if (!halvix || typeof halvix.invoke !== "function") {
    throw new Error("Open this workspace in the installed Halvix Desktop application.");
  }
  return halvix;
}

function invoke(command, args = {}) {
  return bridge().invoke(command, args);
}

function node(tag, className, text) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (text) element.textContent = text;
  return element;
}

// A command's failure is its message string and shows unchanged; an error object shows as
// "Error: " followed by its message, which is what String() gives.
function showError(title, message) {
  $("error-title").textContent = title || "Connection problem";
  $("error-message").textContent = String(message);
  $("connection-error").hidden = false;
}

function hostOf(server) {
  try {
    return new URL(server).host;
  } catch {
    return String(server);
  }
}

function initials(name) {
  return String(name)
    .trim()
    .split(/\s+/)
    .slice(0, 2)
    .map((part) => Array.from(part)[0] || "")
    .join("")
    .toUpperCase();
}

function render(institution, last) {
  const row = node("article", institution.id === last ? "profile recent" : "profile");
  row.append(node("span", "badge", initials(institution.name)));
  const details = node("div", "details");
  details.append(node("strong", "", institution.name), node("small", "", hostOf(institution.server)));
  row.append(details);
  return row;
}

async function refresh() {
  const profiles = await invoke("list");
  const institutions = profiles.institutions.slice().sort((a, b) => {
    if (a.id === profiles.last) return -1;
    if (b.id === profiles.last) return 1;
    return a.name.localeCompare(b.name);
  });
  $("count").textContent = String(institutions.length);
  $("empty").hidden = institutions.length !== 0;
  $("profiles").replaceChildren(...institutions.map((institution) => render(institution, profiles.last)));
  $("profiles").setAttribute("aria-busy", "false");
}

refresh().catch((error) => {
  $("profiles").setAttribute("aria-busy", "false");
  showError("Could not load institutions", error);
});
