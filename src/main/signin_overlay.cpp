/*
 * Builds the sign-in overlay's initialization script by joining three pieces: k_script_head opens
 * an arrow function and begins the settings constant, sign_in_settings supplies the settings as a
 * JSON object, and k_script_body ends that statement and holds the program. The program reads
 * settings.origin and settings.path to recognise the sign-in page, settings.name and settings.mark
 * to build the card, and settings.css for the style sheet it adopts. Every value passes through
 * append_json_string, so each arrives as a JSON string literal, which JavaScript also reads as a
 * string literal.
 */
#include "main/signin_overlay.h"

#include <cstdio>

#include "embedded_assets.h"

namespace {

// Every rule is scoped to the card's id, so nothing of it reaches the server's own page except through
// the two body rules, which only apply once the body carries the overlay's class.
constexpr std::string_view k_css = R"CSS(body.halvix-desktop-sign-in{display:grid!important;place-items:center!important;min-height:100vh!important;margin:0!important;padding:clamp(20px,5vw,64px)!important;box-sizing:border-box!important;background:#f0f0f0!important;color:#172b40!important}
body.halvix-desktop-sign-in>:not(#halvix-desktop-sign-in){display:none!important}
#halvix-desktop-sign-in{display:grid;grid-template-columns:minmax(0,.86fr) minmax(0,1.14fr);width:min(100%,820px);margin:0;padding:0;border:1px solid #d7e0eb;border-radius:24px;overflow:hidden;background:#fff;box-shadow:0 24px 68px #172b401a;font:15px/1.5 system-ui,sans-serif;text-align:left}
#halvix-desktop-sign-in .hds-brand{display:flex;flex-direction:column;justify-content:center;gap:12px;padding:clamp(24px,5vw,54px);background:linear-gradient(145deg,#eef4fa,#dce9f6)}
#halvix-desktop-sign-in .hds-mark{width:78px;height:78px;margin-bottom:12px}
#halvix-desktop-sign-in .hds-kicker{margin:0;color:#426b97;font:700 11px/1.4 system-ui,sans-serif;letter-spacing:.17em}
#halvix-desktop-sign-in .hds-institution{margin:0;color:#172b40;font:400 clamp(28px,3.4vw,44px)/1.08 Georgia,serif;letter-spacing:-.04em;overflow-wrap:anywhere}
#halvix-desktop-sign-in .hds-origin{margin:0;color:#405672;overflow-wrap:anywhere}
#halvix-desktop-sign-in .hds-pane{min-width:0;padding:clamp(24px,4.6vw,54px)}
#halvix-desktop-sign-in .hds-title{margin:0;color:#172b40;font:400 36px/1.1 Georgia,serif;letter-spacing:-.04em}
#halvix-desktop-sign-in .hds-instructions{margin:8px 0 24px;color:#405672}
#halvix-desktop-sign-in .hds-controls form{margin:0 0 12px}
#halvix-desktop-sign-in .hds-controls form:last-of-type{margin-bottom:0}
#halvix-desktop-sign-in .hds-controls label{color:#172b40;font-size:14px;font-weight:650}
#halvix-desktop-sign-in .hds-controls input:not([type=hidden]):not([type=checkbox]):not([type=radio]){width:100%;min-height:43px;box-sizing:border-box;border:1px solid #819ab5;border-radius:9px;color:#172b40;background:#fff;font:inherit}
#halvix-desktop-sign-in .hds-controls button:not(.btn-close){min-height:42px;border:1px solid #426b97;border-radius:9px;background:#426b97;color:#fff;font:650 14px/1.4 system-ui,sans-serif}
#halvix-desktop-sign-in .hds-controls form[action*="/auth/sso/"] button{background:#eef4fa;color:#345779}
#halvix-desktop-sign-in .hds-controls :focus-visible{outline:3px solid #5a89bd;outline-offset:3px}
#halvix-desktop-sign-in .hds-controls .campus-muted{color:#405672}
#halvix-desktop-sign-in .hds-controls a{color:#345779;text-decoration:underline}
@media (max-width:650px){#halvix-desktop-sign-in{grid-template-columns:minmax(0,1fr)}#halvix-desktop-sign-in .hds-brand{gap:6px}#halvix-desktop-sign-in .hds-mark{width:46px;height:46px;margin-bottom:3px}}
)CSS";

// The head leaves the assignment open; the settings object follows, and k_script_body starts with
// the semicolon that ends the statement. Because the program sits inside the arrow function, its
// early return on any other page is legal, and the helper functions declared below are hoisted, so
// the first check can call trimSlashes before its declaration.
constexpr std::string_view k_script_head = "(() => { const settings = ";

// The program after the settings. It runs at document start in every document of the window, frames
// included, so its first line decides whether this document is the server's sign-in page at all and
// otherwise leaves at once, before it has touched anything.
//
// The form's action and method are read through the prototype's getters, taken before any script of
// the page has run: a form's named controls shadow its properties, so a hidden input called "action"
// would otherwise stand in for the form's action URL.
constexpr std::string_view k_script_body = R"JS(; if (window.top !== window || location.origin !== settings.origin ||
      trimSlashes(location.pathname) !== trimSlashes(settings.path)) return;
  const formAction = Object.getOwnPropertyDescriptor(HTMLFormElement.prototype, "action").get;
  const formMethod = Object.getOwnPropertyDescriptor(HTMLFormElement.prototype, "method").get;
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", mountDesktopSignIn, { once: true });
  } else {
    mountDesktopSignIn();
  }

  // "/login", "/login/" and "/login//" are one page; a loop keeps this linear in the path's length.
  function trimSlashes(path) {
    let end = path.length;
    while (end > 0 && path[end - 1] === "/") end -= 1;
    return path.slice(0, end);
  }

  function element(tagName, className, text) {
    const node = document.createElement(tagName);
    if (className) node.className = className;
    if (text) node.textContent = text;
    return node;
  }

  // The server's own email and password form, posting to "/auth" on the server itself. Anything else
  // (single sign-on buttons, GET forms, forms for another origin) is carried along but never chosen.
  function isPasswordForm(form) {
    if (formMethod.call(form) !== "post") return false;
    const action = new URL(formAction.call(form));
    if (action.origin !== settings.origin || trimSlashes(action.pathname) !== "/auth") return false;
    let email = false;
    let password = false;
    for (const input of form.querySelectorAll("input")) {
      if (input.name === "email" && input.type === "email") email = true;
      if (input.name === "password" && input.type === "password") password = true;
    }
    return email && password;
  }

  function mountDesktopSignIn() {
    const container = document.querySelector(".campus-auth-form");
    const body = document.body;
    if (!container || !body || body.classList.contains("halvix-desktop-sign-in")) return;
    let passwordForm = null;
    for (const form of container.querySelectorAll("form")) {
      if (isPasswordForm(form)) {
        passwordForm = form;
        break;
      }
    }
    if (!passwordForm || !("adoptedStyleSheets" in document)) return;

    const card = element("main", "hds-sign-in", "");
    card.id = "halvix-desktop-sign-in";
    const brand = element("section", "hds-brand", "");
    const mark = new DOMParser().parseFromString(settings.mark, "image/svg+xml").documentElement;
    // A parse error replaces or wraps the root, so an SVG root in the SVG namespace means the mark parsed.
    if (mark && mark.localName === "svg" && mark.namespaceURI === "http://www.w3.org/2000/svg") {
      mark.removeAttribute("width");
      mark.removeAttribute("height");
      mark.setAttribute("class", "hds-mark");
      mark.setAttribute("aria-hidden", "true");
      brand.append(document.importNode(mark, true));
    }
    brand.append(element("p", "hds-kicker", "Halvix DESKTOP"),
                 element("h1", "hds-institution", settings.name),
                 element("p", "hds-origin", new URL(settings.origin).host));
    const pane = element("section", "hds-pane", "");
    pane.setAttribute("aria-labelledby", "halvix-desktop-sign-in-title");
    const title = element("h2", "hds-title", "Sign in");
    title.id = "halvix-desktop-sign-in-title";
    pane.append(title, element("p", "hds-instructions", "Use the account provided by your institution."));

    // Nothing is attached before the style sheet is in place, so a failure here leaves the page as it was.
    try {
      const sheet = new CSSStyleSheet();
      sheet.replaceSync(settings.css);
      document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
    } catch {
      return;
    }

    // The server's controls are moved, not copied, so its forms and their listeners still sign the user
    // in. Its H2 headings stay behind in the container, which the style sheet hides with the page.
    const fragment = document.createDocumentFragment();
    for (const node of Array.from(container.childNodes)) {
      if (node.nodeName !== "H2") fragment.append(node);
    }
    const controls = element("div", "hds-controls", "");
    controls.append(fragment);
    pane.append(controls);
    card.append(brand, pane);
    body.append(card);
    body.classList.add("halvix-desktop-sign-in");

    const email = Array.from(passwordForm.querySelectorAll("input")).find((input) => input.type === "email");
    if (email && email.hasAttribute("autofocus")) email.focus();
  }
})();)JS";

// Escapes only what JSON requires: the quotation mark, the reverse solidus and the control characters.
// Every other byte is written as it is, so non-ASCII names stay readable in the script.
void append_json_string(std::string& out, std::string_view text) {
  // The quotation mark, the reverse solidus and the five control characters with short forms get
  // two-character escapes; a newline, for example, becomes a backslash followed by n.
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          // Six characters of escape plus the terminating NUL that snprintf writes.
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          // Bytes from 0x80 up are copied unchanged, so multi-byte UTF-8 sequences stay whole.
          out += c;
        }
    }
  }
  out += '"';
}

void append_member(std::string& out, std::string_view key, std::string_view value) {
  // A comma goes before every member but the first: right after the opening brace the string has
  // size 1, so "css" gets none and each later member gets one.
  if (out.size() > 1) out += ',';
  append_json_string(out, key);
  out += ':';
  append_json_string(out, value);
}

}  // namespace

// The view refers to a constexpr string with static storage, so it stays valid for the whole run.
std::string_view sign_in_overlay_css() { return k_css; }

std::string sign_in_settings(const url::Url& login_url, std::string_view name, std::string_view css,
                             std::string_view mark) {
  std::string json = "{";
  // Keys in ascending order.
  append_member(json, "css", css);
  append_member(json, "mark", mark);
  append_member(json, "name", name);
  // The serialized origin has the same form as location.origin in the page, scheme, host and any
  // non-default port, which is what the script compares it with.
  append_member(json, "origin", login_url.origin().serialize());
  // The script trims trailing slashes on both sides before comparing, so a login path of /login
  // also matches /login/ and /login//.
  append_member(json, "path", login_url.path());
  json += '}';
  return json;
}

std::string sign_in_overlay_script(const url::Url& login_url, std::string_view name, std::string_view css,
                                   std::string_view mark) {
  // The pieces only form a valid script in this order. Once running, it acts at most once per
  // document: mountDesktopSignIn leaves if the body already has the overlay's class, and it
  // touches nothing unless the container holds a POST form to /auth on the settings origin with
  // email and password inputs.
  std::string script(k_script_head);
  script += sign_in_settings(login_url, name, css, mark);
  script += k_script_body;
  return script;
}

std::string sign_in_overlay_script(const protocol::Verified& verified) {
  // The institution name is taken from verified.fresh_profile and the login URL from verified,
  // while the style sheet and the mark are the overlay's own.
  return sign_in_overlay_script(verified.login_url, verified.fresh_profile.name, sign_in_overlay_css(),
                                assets::mark_svg());
}
