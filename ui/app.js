// The launcher page: the directory of institutions, the editor that adds or edits one, the switcher, the
// removal confirmation and the notices through which the core and the menu speak to the user. It reaches
// the core only through the shell's script bridge: six commands and four events.
"use strict";

const DEFAULT_ACCENT = "#426b97";
// Older servers and saved profiles still advertise the earlier default colour; it would clash with the
// current brand, so it is treated as if no colour had been given.
const RETIRED_ACCENT = "#176650";
const OPEN_TEXT = "Open ↗";
const VERIFYING_TEXT = "Verifying…";
const BLOCKED_MESSAGE = "The web destination is outside this institution’s approved sign-in addresses.";

// The id of the institution open in the editor; null while adding one.
let editing = null;
// True from a submit of the editor until its save, and the refresh after it, have finished.
let busy = false;
// What the error banner's Retry button runs.
let retryAction = null;

const $ = (id) => document.getElementById(id);

function bridge() {
  const halvix = window.__HALVIX__;
  if (!halvix || typeof halvix.invoke !== "function" || typeof halvix.listen !== "function") {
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

function button(className, text, action, label) {
  const element = node("button", className, text);
  element.type = "button";
  if (label) element.setAttribute("aria-label", label);
  element.addEventListener("click", action);
  return element;
}

// A command's failure is its message string and shows unchanged; an error object shows as "Error: "
// followed by its message, which is what String() gives.
function showError(title, message, action) {
  $("error-title").textContent = title || "Connection problem";
  $("error-message").textContent = String(message);
  retryAction = typeof action === "function" ? action : null;
  $("retry").hidden = retryAction === null;
  const banner = $("connection-error");
  banner.hidden = false;
  // The failure may come from a control far down the list: bring the banner to the user, as the status
  // panel is, and only as far as needed.
  banner.scrollIntoView({ block: "nearest", inline: "nearest" });
}

function clearError() {
  $("connection-error").hidden = true;
  retryAction = null;
}

function showStatus(title, message) {
  $("status-title").textContent = String(title ?? "");
  $("status-message").textContent = String(message ?? "");
  const panel = $("desktop-status");
  panel.hidden = false;
  panel.scrollIntoView({ block: "nearest", inline: "nearest" });
}

// The host with its port when the address names one; whatever was given when it is no URL at all.
function hostOf(server) {
  try {
    return new URL(server).host;
  } catch {
    return String(server);
  }
}

function initials(name) {
  return String(name ?? "")
    .trim()
    .split(/\s+/)
    .slice(0, 2)
    .map((part) => Array.from(part)[0] || "")
    .join("")
    .toUpperCase();
}

function badgeAccent(accent) {
  if (typeof accent !== "string") return DEFAULT_ACCENT;
  const colour = accent.toLowerCase();
  if (!/^#[0-9a-f]{6}$/.test(colour) || colour === RETIRED_ACCENT) return DEFAULT_ACCENT;
  return colour;
}

// Only inline PNG and JPEG images are shown; anything else could be a remote address or a format the
// server never promised, and the initials stay.
function isLogo(logo) {
  return typeof logo === "string" && /^data:image\/(png|jpeg);base64,/.test(logo);
}

// The last-used institution first, the others by name; the sort is stable, so equal names keep the
// order of the reply.
function sorted(profiles) {
  const institutions = Array.isArray(profiles?.institutions) ? profiles.institutions.slice() : [];
  const last = profiles?.last ?? null;
  return institutions.sort((a, b) => {
    if (last !== null && a.id === last && b.id !== last) return -1;
    if (last !== null && b.id === last && a.id !== last) return 1;
    return String(a.name).localeCompare(String(b.name));
  });
}

function render(institution, last) {
  const recent = last !== null && last !== undefined && institution.id === last;
  const host = hostOf(institution.server);
  const row = node("article", recent ? "profile recent" : "profile");
  row.setAttribute("role", "listitem");
  // A name or host too long for a narrow row ends in an ellipsis on screen; a screen reader reads both whole.
  row.setAttribute("aria-label", institution.name + ", " + host);
  row.dataset.id = institution.id;

  const badge = node("span", "badge", initials(institution.name));
  badge.setAttribute("aria-hidden", "true");
  badge.style.borderLeft = "4px solid " + badgeAccent(institution.accent);
  row.append(badge);
  if (isLogo(institution.logo)) {
    const logo = node("img");
    logo.alt = "";
    // The initials stay until the picture has really loaded, so a broken logo never leaves a blank badge.
    logo.addEventListener("load", () => badge.replaceChildren(logo), { once: true });
    logo.src = institution.logo;
  }

  const details = node("div", "details");
  // Their titles show them whole on hover; a row with the keyboard shows them whole itself (style.css).
  const name = node("strong", "", institution.name);
  name.title = institution.name;
  const address = node("small", "", host);
  address.title = host;
  details.append(name, address);
  if (recent || institution.managed) {
    const tags = node("div", "tags");
    if (recent) tags.append(node("span", "tag", "Last used"));
    if (institution.managed) tags.append(node("span", "tag", "Managed by IT"));
    details.append(tags);
  }
  row.append(details);

  // The buttons are one group, which a narrow row moves below the name as a whole.
  const actions = node("div", "actions");
  const open = button("outline", OPEN_TEXT, () => connect(institution.id, open), "Open " + institution.name);
  open.dataset.control = "open";
  actions.append(open);
  if (!institution.managed) {
    const edit = button("plain", "Edit", () => editor(institution), "Edit " + institution.name);
    edit.dataset.control = "edit";
    const drop = button("plain", "×", () => remove(institution), "Remove " + institution.name);
    drop.dataset.control = "remove";
    actions.append(edit, drop);
  }
  row.append(actions);
  return row;
}

// Rebuilding the rows takes a focused control with them, and a control that is disabled or hidden while
// its command runs loses the focus too. The keyboard then goes back to a control of the list: the same
// control of the same institution, else that control of the next row, else the Add button. A place names a
// control by the row's institution id and the control's kind ("open", "edit" or "remove").

// The place of a row's control; null for any other element.
function placeOf(element) {
  const row = element instanceof HTMLElement ? element.closest("#profiles > .profile") : null;
  return row && element.dataset.control ? { id: row.dataset.id, control: element.dataset.control } : null;
}

// Whether the focus rests on nothing a person can see: the document, or a control that was hidden (a
// Retry with its banner, a choice with its closed switcher) and still holds the focus until the browser
// notices. While a dialog is open the focus is the dialog's business.
function focusIsFree() {
  if (document.querySelector("dialog[open]")) return false;
  const focused = document.activeElement;
  return !focused || focused === document.body || focused.getClientRects().length === 0;
}

// The ids of the rows shown below the row of `id`; none when that row is not shown.
function idsBelow(id) {
  const ids = Array.from($("profiles").children, (row) => row.dataset.id);
  const at = ids.indexOf(id);
  return at < 0 ? [] : ids.slice(at + 1);
}

// The place's control in the rows now shown, or null.
function controlAt(place) {
  const row = Array.from($("profiles").children).find((candidate) => candidate.dataset.id === place.id);
  return row?.querySelector(`[data-control="${place.control}"]`) ?? null;
}

// Focuses the place's control in the rows now shown, else that control of the first of `below` still shown
// with one, else the Add button.
function focusPlace(place, below = []) {
  for (const id of [place.id, ...below]) {
    const control = controlAt({ id, control: place.control });
    if (control) {
      control.focus();
      return;
    }
  }
  $("add").focus();
}

// Once a command has finished: the focus goes to `place` (or the Add button without one) when it rests on
// nothing, and stays where it is otherwise.
function settleFocus(place) {
  if (!focusIsFree()) return;
  if (place) focusPlace(place);
  else $("add").focus();
}

// `returnTo`, when given, is the place the command that asked for the new list came from; the focus goes
// there when it rests on nothing or on a row. Otherwise a focused row control keeps its place.
async function refresh(returnTo = null) {
  const profiles = await invoke("list");
  const institutions = sorted(profiles);
  const last = profiles?.last ?? null;
  const focused = placeOf(document.activeElement);
  const place = focused || focusIsFree() ? returnTo ?? focused : null;
  const below = place ? idsBelow(place.id) : [];
  $("count").textContent = String(institutions.length);
  $("empty").hidden = institutions.length !== 0;
  $("profiles").replaceChildren(...institutions.map((institution) => render(institution, last)));
  $("profiles").setAttribute("aria-busy", "false");
  if (place) focusPlace(place, below);
}

async function connect(id, trigger) {
  clearError();
  if (trigger) {
    trigger.disabled = true;
    trigger.textContent = VERIFYING_TEXT;
  }
  let failed = false;
  try {
    await invoke("connect", { id });
    await refresh();
  } catch (failure) {
    failed = true;
    // Retry repeats this very opening, with its button when it came from one.
    showError("Connection problem", failure, () => connect(id, trigger));
  } finally {
    // A successful refresh has already replaced the row, so this only matters when the button stays.
    if (trigger) {
      trigger.disabled = false;
      trigger.textContent = OPEN_TEXT;
    }
    // A Retry hidden with its banner, or a switcher closed on its choice, leaves the focus on nothing: it
    // goes to the new failure's Retry, in view with its banner, else to this institution's Open button.
    if (failed && focusIsFree()) $("retry").focus();
    else settleFocus({ id, control: "open" });
  }
}

function editor(institution) {
  editing = institution ? institution.id : null;
  $("editor-title").textContent = institution ? "Edit institution" : "Add institution";
  $("address").value = institution ? institution.server : "";
  $("address").removeAttribute("aria-invalid");
  $("form-error").hidden = true;
  const dialog = $("editor");
  if (!dialog.open) dialog.showModal();
  $("address").focus();
}

function closeEditor() {
  if (busy) return;
  $("editor").close();
}

// The submit button's content is kept once, so restoring it also restores its decorative arrow.
const saveContent = Array.from($("save").childNodes, (child) => child.cloneNode(true));

function setEditorBusy(on) {
  for (const id of ["save", "cancel", "close-editor", "address"]) $(id).disabled = on;
  if (on) {
    $("save").textContent = VERIFYING_TEXT;
  } else {
    $("save").replaceChildren(...saveContent.map((child) => child.cloneNode(true)));
  }
}

async function submitEditor(event) {
  event.preventDefault();
  if (busy) return;
  busy = true;
  $("form-error").hidden = true;
  const address = $("address").value.trim();
  // Where the focus goes once the editor has closed: the Edit button of the institution as saved (its id
  // changes with its address), or the Add button for a new one.
  let returnTo = null;
  setEditorBusy(true);
  try {
    const saved = await invoke("save", { address, id: editing });
    if (editing !== null) returnTo = { id: saved?.id, control: "edit" };
    $("editor").close();
    clearError();
    await refresh(returnTo);
    const openError = saved?.open_error ?? null;
    if (openError !== null) {
      showError("Institution saved, but could not open", openError, () => connect(saved.id));
    }
  } catch (failure) {
    if ($("editor").open) {
      $("form-error").textContent = String(failure);
      $("form-error").hidden = false;
      $("address").setAttribute("aria-invalid", "true");
    } else {
      showError("Connection problem", failure);
    }
  } finally {
    busy = false;
    setEditorBusy(false);
    // The field was disabled while the editor waited, which took the keyboard focus from it; while the
    // editor is still open for a correction, the focus goes back to where the user types.
    if ($("editor").open) $("address").focus();
    else settleFocus(returnTo);
  }
}

function remove(institution) {
  $("confirm-text").textContent =
    institution.name + " will be removed from this device’s institution list. Its server account won’t change.";
  const dialog = $("confirm");
  dialog.returnValue = "cancel";
  dialog.addEventListener(
    "close",
    async () => {
      if (dialog.returnValue !== "remove") return;
      clearError();
      const place = { id: institution.id, control: "remove" };
      try {
        await invoke("remove", { id: institution.id });
        await refresh(place);
      } catch (failure) {
        showError("Could not remove institution", failure);
      } finally {
        settleFocus(place);
      }
    },
    { once: true },
  );
  dialog.showModal();
  dialog.querySelector("button[value='cancel']").focus();
}

async function showSwitcher() {
  const institutions = sorted(await invoke("list"));
  const dialog = $("switcher");
  const choices = institutions.map((institution) => {
    const host = hostOf(institution.server);
    const choice = button(
      "outline switch-choice",
      "",
      () => {
        dialog.close();
        connect(institution.id);
      },
      "Open " + institution.name + " at " + host,
    );
    choice.append(node("strong", "", institution.name), node("small", "", host));
    return choice;
  });
  if (choices.length === 0) {
    const label = "Add your first institution";
    choices.push(
      button(
        "primary",
        label,
        () => {
          dialog.close();
          editor(null);
        },
        label,
      ),
    );
  }
  $("switch-options").replaceChildren(...choices);
  if (!dialog.open) dialog.showModal();
  choices[0].focus();
}

// Performs a batch of menu actions in order. Messages always show; everything else waits for nobody:
// while the user is editing or confirming, it is dropped so that typed input and focus stay where they are.
async function performMenuActions(actions) {
  for (const action of Array.isArray(actions) ? actions : []) {
    const kind = action?.kind;
    if (kind === "message") {
      showStatus(action.title, action.message);
      continue;
    }
    if (busy || $("editor").open || $("confirm").open) continue;
    if ($("switcher").open && kind !== "switch") $("switcher").close();
    if (kind === "add") {
      editor(null);
    } else if (kind === "switch") {
      await showSwitcher();
    } else if (kind === "manage") {
      $("directory-title").focus();
    }
  }
}

async function handleMenuActions() {
  try {
    await performMenuActions(await invoke("take_menu_actions"));
  } catch (failure) {
    showError("Could not open menu action", failure);
  }
}

async function openLink() {
  let id;
  try {
    id = await invoke("take_link");
  } catch (failure) {
    showError("Could not open desktop link", failure);
    return;
  }
  if (id !== null && id !== undefined) await connect(id);
}

// A notice's buttons have the keyboard only when the user took it there (or a failure put it on Retry).
// Dismissing the notice hides the button that has it, which would leave the keyboard on nothing; it goes
// back to the control it came from into the notice, else to that control of the same institution in rows
// built since, else to the first control of the page. Each notice remembers where the keyboard came from
// when it entered the notice.
let lastFocused = null;
const cameFrom = new Map();
document.addEventListener("focusin", (event) => {
  const notice = event.target.closest(".notice");
  if (notice && !(lastFocused && notice.contains(lastFocused))) {
    cameFrom.set(notice, lastFocused && { element: lastFocused, place: placeOf(lastFocused) });
  }
  lastFocused = event.target;
});

// Whether the keyboard can rest on `element` now: it is in the page, shown, enabled and outside a closed
// dialog.
function canTakeFocus(element) {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    !element.disabled &&
    element.getClientRects().length > 0 &&
    element.closest("dialog:not([open])") === null
  );
}

// The first control of the page's content, outside the dialogs; the directory heading when none can take
// the keyboard (the Add button is disabled after a failed start and the list is empty).
function firstControl() {
  const controls = Array.from(document.querySelectorAll("button, input, a[href]")).filter(
    (control) => control.closest("dialog") === null && canTakeFocus(control),
  );
  return controls[0] ?? $("directory-title");
}

// Runs `hide` for `notice`, then gives the keyboard back if the notice had it.
function dismissNotice(notice, hide) {
  const hadFocus = notice.contains(document.activeElement);
  const from = cameFrom.get(notice);
  cameFrom.delete(notice);
  hide();
  if (!hadFocus) return;
  if (from && canTakeFocus(from.element)) {
    from.element.focus();
    return;
  }
  const control = from?.place ? controlAt(from.place) : null;
  (canTakeFocus(control) ? control : firstControl()).focus();
}

// Shift+Tab from a dialog's first control stops on the dialog itself before going round to its last one,
// a stop where the keyboard user sees no focus at all; it goes straight on to the last control instead.
// Nothing else focuses a dialog itself: opening one focuses a control inside it.
for (const dialog of document.querySelectorAll("dialog")) {
  dialog.addEventListener("focus", (event) => {
    if (event.target !== dialog) return;
    const controls = Array.from(dialog.querySelectorAll("button, input")).filter(
      (control) => !control.disabled && control.getClientRects().length > 0,
    );
    if (controls.length > 0) controls[controls.length - 1].focus();
  });
}

$("add").addEventListener("click", () => editor(null));
$("cancel").addEventListener("click", closeEditor);
$("close-editor").addEventListener("click", closeEditor);
$("form").addEventListener("submit", submitEditor);
// A refused address stays marked as such only until the user changes it.
$("address").addEventListener("input", () => $("address").removeAttribute("aria-invalid"));
$("editor").addEventListener("cancel", (event) => {
  if (busy) event.preventDefault();
});
$("dismiss").addEventListener("click", () => dismissNotice($("connection-error"), clearError));
$("retry").addEventListener("click", () => {
  if (retryAction) retryAction();
});
$("dismiss-status").addEventListener("click", () =>
  dismissNotice($("desktop-status"), () => {
    $("desktop-status").hidden = true;
  }),
);

// Another copy of the program, from another login of the same user, changed the list: the directory
// shows it as it is now, as it does after a change made here. A list that cannot be read is reported as
// at start-up.
function refreshAfterChangeElsewhere() {
  refresh().catch((failure) => showError("Could not load institutions", failure));
}

async function start() {
  const halvix = bridge();
  await halvix.listen("desktop-link", () => openLink());
  await halvix.listen("desktop-menu-action", () => handleMenuActions());
  await halvix.listen("navigation-blocked", () => showError("Navigation blocked", BLOCKED_MESSAGE));
  // Listening before the first listing, so that no change made after it goes unseen.
  await halvix.listen("institutions-changed", () => refreshAfterChangeElsewhere());
  await refresh();
}

// Settles once start-up has run to its end, whichever way it went.
const started = start().then(
  async () => {
    await openLink();
    await handleMenuActions();
  },
  (failure) => {
    $("add").disabled = true;
    $("profiles").setAttribute("aria-busy", "false");
    showError("Could not load institutions", failure);
  },
);
