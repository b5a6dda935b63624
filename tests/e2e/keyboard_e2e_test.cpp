// End-to-end tests of the keyboard: the real host under Xvfb with a window manager, driven by real key
// presses (XTest) into the focused window, and the outcome read back through the test probe: the menu's
// shortcuts and mnemonics, which keys the page sees first, where the keyboard is after a menu, Tab and
// Shift+Tab through the launcher page and its dialogs, and what a keyboard user sees after a failure; and
// what a screen reader reads of the windows on the accessibility bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using e2e::Json;
using e2e::press_keys;
using e2e::type_text;
using e2e::wait_until;
using namespace std::chrono_literals;

constexpr const char* k_id_a = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* k_id_b = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr const char* k_institution_window = "institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// What has the page's focus: the focused element's id, else its accessible label, else its text; "" for
// the document itself.
constexpr const char* k_page_focus = R"JS(
  const e = document.activeElement;
  if (!e || e === document.body || e === document.documentElement) return '';
  return e.id || e.getAttribute('aria-label') || e.textContent.trim();
)JS";

// Replaces the page's `invoke` once start-up has finished, as the launcher page tests do: every call is
// recorded in `window.__calls`, and each command answers from `window.__replies` ({"value"}, {"error"}
// or {"hold"}, settled by the test through `window.__held[command]`); the others go to the core.
constexpr const char* k_install_stand_in = R"JS(
  await started;
  window.__calls = [];
  window.__replies = REPLIES;
  window.__held = {};
  window.invoke = (command, args = {}) => {
    window.__calls.push([command, args]);
    const outcome = (window.__replies[command] || [])[0];
    // What the test does not script, the core answers: menu actions and desktop links still arrive.
    if (!outcome) return window.__HALVIX__.invoke(command, args);
    if (outcome.hold) return new Promise((resolve, reject) => { window.__held[command] = {resolve, reject}; });
    if ('error' in outcome) return Promise.reject(outcome.error);
    return Promise.resolve(outcome.value);
  };
  return true;
)JS";

// The controls that Tab can reach, in document order: those of the open modal dialog when there is one,
// else those of the page; each named as k_page_focus names it.
constexpr const char* k_page_controls = R"JS(
  const scope = document.querySelector('dialog[open]') || document;
  return Array.from(scope.querySelectorAll('button, input, a[href]'))
    .filter((e) => !e.disabled && e.getClientRects().length > 0 && e.closest('dialog:not([open])') === null)
    .map((e) => e.id || e.getAttribute('aria-label') || e.textContent.trim());
)JS";

Json institution(const std::string& id, const std::string& name, const std::string& server) {
  return {{"id", id}, {"server", server}, {"name", name}, {"accent", "#426b97"}, {"logo", nullptr}, {"managed", false}};
}

class Keyboard : public e2e::HostTest {
 protected:
  explicit Keyboard(std::vector<std::string> extra_environment = {})
      : HostTest("halvix-keys-e2e", std::move(extra_environment)) {}

  void SetUp() override {
    HostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Full screen, minimizing and giving a window the keyboard are the window manager's business on X11.
    // Its own key bindings are left out so that every key reaches the program.
    e2e::write_file(m_root / "openbox.xml",
                    R"(<?xml version="1.0"?><openbox_config xmlns="http://openbox.org/3.4/rc">)"
                    R"(<keyboard/><mouse/><desktops><number>1</number></desktops></openbox_config>)");
    // A window manager that ends at once (the display not yet taking it, another one leaving) is
    // started again until one holds the display or the deadline passes.
    ASSERT_TRUE(wait_until([&] {
      if (e2e::window_manager_running()) return true;
      if (!m_window_manager || m_window_manager->wait_for_exit(0s)) {
        m_window_manager = std::make_unique<e2e::Process>(
            std::vector<std::string>{"openbox", "--config-file", (m_root / "openbox.xml").string()}, environment());
      }
      return false;
    })) << "no window manager (openbox) took the display";
  }

  void TearDown() override {
    HostTest::TearDown();
    m_window_manager.reset();
  }

  // Starts the host on `institutions` and waits until the launcher page has finished its start-up and
  // its window has the keyboard.
  void start(const std::vector<Json>& institutions) {
    Json list = Json::array();
    for (const auto& entry : institutions) list.push_back(entry);
    e2e::write_file(institutions_file(), Json{{"institutions", list}, {"last", nullptr}}.dump());
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_TRUE(page_ready("launcher", e2e::k_launcher_started)) << "the launcher page did not finish its start-up";
    ASSERT_TRUE(focus("launcher"));
  }

  Json js(const std::string& script, const std::string& label = "launcher") {
    Json answer = m_probe->eval(label, script);
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump() << "\n" << script;
    return answer.value("value", Json());
  }

  // Waits until `script` returns `expected` in the window's page; the last value otherwise.
  ::testing::AssertionResult page_shows(const std::string& script, const Json& expected,
                                        const std::string& label = "launcher") {
    Json last;
    if (wait_until([&] {
          last = m_probe->eval(label, script).value("value", Json());
          return last == expected;
        }, e2e::k_step_deadline)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "waited " << e2e::k_step_deadline.count() << " s for the page of " << label
                                         << " to show " << expected.dump() << "; it shows " << last.dump();
  }

  // Waits until the window's state satisfies `condition`; the last state otherwise.
  ::testing::AssertionResult window_is(const std::string& label, const std::function<bool(const Json&)>& condition) {
    Json last;
    if (wait_until([&] {
          last = m_probe->window(label);
          return condition(last);
        }, e2e::k_step_deadline)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "waited " << e2e::k_step_deadline.count() << " s for the window " << label
                                         << " to change as awaited; it is " << last.dump();
  }

  void script_replies(const Json& replies) {
    std::string script = k_install_stand_in;
    script.replace(script.find("REPLIES"), 7, replies.dump());
    ASSERT_EQ(js(script), true);
  }

  // Opens an institution window titled `title` showing the help page, with an empty text field `field`
  // first in it that has the page's focus, and gives the window the keyboard.
  void open_institution_window_with_a_field(const std::string& title = "Aurora College") {
    Json built = m_probe->request(
        {{"op", "build_window"}, {"label", k_institution_window}, {"url", "/help.html"}, {"title", title}});
    ASSERT_TRUE(built.value("ok", false)) << built.dump();
    ASSERT_TRUE(page_ready(k_institution_window));
    ASSERT_TRUE(focus(k_institution_window));
    ASSERT_EQ(js("const field = document.createElement('input'); field.id = 'field'; document.body.prepend(field); "
                 "field.focus(); return document.activeElement === field;",
                 k_institution_window),
              true);
  }

  // Waits until no menu of the window is open and its keyboard focus is on its web view.
  ::testing::AssertionResult keyboard_on_page(const std::string& label = "launcher") {
    return window_is(label, [](const Json& w) {
      return w["open_menu"].is_null() && w["focus"].is_object() && w["focus"].value("web_view", false);
    }) << " (awaited: no menu open and the keyboard on the web view)";
  }

  // The toplevels of the host whose type is `type`.
  Json toplevels(const std::string& type) {
    Json found = Json::array();
    for (const auto& window : m_probe->request({{"op", "toplevels"}}).value("value", Json::array())) {
      if (window.value("type", "") == type && window.value("visible", false)) found.push_back(window);
    }
    return found;
  }

  // Waits until the print dialog is open with the keyboard, then closes it with Escape.
  void close_print_dialog() {
    // Escape reaches the dialog once it has the keyboard.
    ASSERT_TRUE(wait_until([&] {
      Json print = toplevels("GtkPrintUnixDialog");
      return print.size() == 1 && print[0].value("active", false);
    })) << "no print dialog: " << m_probe->request({{"op", "toplevels"}}).dump();
    ASSERT_TRUE(press_keys("Escape"));
    ASSERT_TRUE(wait_until([&] { return toplevels("GtkPrintUnixDialog").empty(); }, e2e::k_step_deadline));
  }

  std::unique_ptr<e2e::Process> m_window_manager;
};

// Every shortcut that the menu shows, and the second bindings of this desktop's habits, pressed as keys
// into the focused window, each checked by its effect.
TEST_F(Keyboard, EveryShortcutTheMenuShowsWorksFromTheKeyboard) {
  ASSERT_NO_FATAL_FAILURE(start({institution(k_id_a, "Aurora", "https://aurora.example/")}));

  // View: the three zoom items on their shown keys and on Ctrl++ and the keypad.
  struct Zoom {
    const char* keys;
    double factor;
  };
  const Zoom zooms[] = {
      {"ctrl+equal", 1.1},       {"ctrl+equal", 1.2},       {"ctrl+minus", 1.1},         {"ctrl+0", 1.0},
      {"ctrl+shift+equal", 1.1}, {"ctrl+KP_Add", 1.2},      {"ctrl+KP_Subtract", 1.1},   {"ctrl+KP_Subtract", 1.0},
      {"ctrl+minus", 0.9},       {"Num_Lock", 0.9},         {"ctrl+KP_0", 1.0},          {"Num_Lock", 1.0},
  };
  for (const auto& zoom : zooms) {
    SCOPED_TRACE(zoom.keys);
    ASSERT_TRUE(press_keys(zoom.keys));
    ASSERT_TRUE(window_is("launcher", [&](const Json& w) { return std::abs(w.value("zoom", 0.0) - zoom.factor) < 1e-9; }));
  }

  // View: full screen on its shown key and on F11, each pressed twice.
  for (const char* keys : {"ctrl+super+f", "F11"}) {
    SCOPED_TRACE(keys);
    ASSERT_TRUE(press_keys(keys));
    ASSERT_TRUE(window_is("launcher", [](const Json& w) { return w.value("fullscreen", false); }));
    ASSERT_TRUE(press_keys(keys));
    ASSERT_TRUE(window_is("launcher", [](const Json& w) { return !w.value("fullscreen", true); }));
  }

  // Institution: the editor and the switcher open in the page; Escape closes each.
  struct Dialog {
    const char* keys;
    const char* dialog;
    const char* focus;
  };
  const Dialog dialogs[] = {{"ctrl+shift+n", "editor", "address"}, {"ctrl+shift+i", "switcher", "Open Aurora at aurora.example"}};
  for (const auto& dialog : dialogs) {
    SCOPED_TRACE(dialog.keys);
    ASSERT_TRUE(press_keys(dialog.keys));
    std::string open = std::string("return document.getElementById('") + dialog.dialog + "').open;";
    ASSERT_TRUE(page_shows(open, true)) << js("return [document.getElementById('connection-error').textContent, "
                                              "document.getElementById('desktop-status').textContent];");
    ASSERT_TRUE(page_shows(k_page_focus, dialog.focus));
    ASSERT_TRUE(press_keys("Escape"));
    ASSERT_TRUE(page_shows(open, false));
  }

  // Edit: the six items in the editor's address field, typed and edited by keys only. Undo and redo are
  // tried on one typed key: how many keys typed in a row the engine gathers into one undo step is its own
  // business, and changes with how fast they arrive.
  ASSERT_TRUE(press_keys("ctrl+shift+n"));
  ASSERT_TRUE(page_shows(k_page_focus, "address"));
  struct Edit {
    const char* keys;  // or, when `text` is set, typed
    const char* text;
    const char* value;
  };
  const Edit edits[] = {
      {nullptr, "a", "a"},        {"ctrl+z", nullptr, ""},     {"ctrl+shift+z", nullptr, "a"},
      {nullptr, "bc", "abc"},     {"ctrl+a", nullptr, "abc"},  {"ctrl+c", nullptr, "abc"},
      {"ctrl+x", nullptr, ""},    {"ctrl+v", nullptr, "abc"},  {"ctrl+v", nullptr, "abcabc"},
      {"ctrl+z", nullptr, "abc"},
  };
  for (const auto& edit : edits) {
    SCOPED_TRACE(edit.keys != nullptr ? edit.keys : edit.text);
    ASSERT_TRUE(edit.text != nullptr ? type_text(edit.text) : press_keys(edit.keys));
    ASSERT_TRUE(page_shows("return document.getElementById('address').value;", edit.value));
  }
  ASSERT_TRUE(press_keys("Escape"));
  ASSERT_TRUE(page_shows("return document.getElementById('editor').open;", false));

  // View: Reload loads the page anew.
  ASSERT_EQ(js("window.__before = true; return true;"), true);
  ASSERT_TRUE(press_keys("ctrl+r"));
  ASSERT_TRUE(page_shows("return window.__before === undefined && document.readyState === 'complete';", true));

  // In an institution page: undo and redo of typing, printing, closing the window.
  ASSERT_NO_FATAL_FAILURE(open_institution_window_with_a_field());
  const char* const field = "return document.getElementById('field').value;";
  ASSERT_TRUE(type_text("x"));
  ASSERT_TRUE(page_shows(field, "x", k_institution_window));
  ASSERT_TRUE(press_keys("ctrl+z"));
  ASSERT_TRUE(page_shows(field, "", k_institution_window));
  ASSERT_TRUE(press_keys("ctrl+shift+z"));
  ASSERT_TRUE(page_shows(field, "x", k_institution_window));

  ASSERT_TRUE(press_keys("ctrl+p"));
  ASSERT_NO_FATAL_FAILURE(close_print_dialog());

  ASSERT_TRUE(focus(k_institution_window));
  ASSERT_TRUE(press_keys("ctrl+w"));
  ASSERT_TRUE(wait_until([&] { return m_probe->window(k_institution_window).is_null(); }, e2e::k_step_deadline));

  // Window: Minimize; then the application menu's Quit ends the program.
  ASSERT_TRUE(focus("launcher"));
  ASSERT_TRUE(press_keys("ctrl+m"));
  ASSERT_TRUE(window_is("launcher", [](const Json& w) { return w.value("minimized", false); }));
  ASSERT_TRUE(focus("launcher"));
  ASSERT_TRUE(press_keys("ctrl+q"));
  EXPECT_EQ(m_host->wait_for_exit(), 0);
}

// Alt and a letter open each submenu of the menu bar, while the menu model keeps its plain titles; the
// About item, chosen twice, shows one dialog.
TEST_F(Keyboard, MenuBarTitlesOpenWithAltAndALetter) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  struct Title {
    const char* keys;
    const char* title;
  };
  const Title titles[] = {{"alt+d", "Halvix Desktop"}, {"alt+f", "File"}, {"alt+i", "Institution"}, {"alt+e", "Edit"},
                          {"alt+v", "View"},           {"alt+w", "Window"}, {"alt+h", "Help"}};
  for (const auto& title : titles) {
    SCOPED_TRACE(title.keys);
    ASSERT_TRUE(press_keys(title.keys));
    ASSERT_TRUE(window_is("launcher", [&](const Json& w) { return w["open_menu"] == title.title; }));
    ASSERT_TRUE(press_keys("Escape"));
    // The next title's keys go to the window only once the menu has let the keyboard go.
    ASSERT_TRUE(keyboard_on_page());
  }
  EXPECT_EQ(m_probe->actions()["menubar"],
            Json::array({"Halvix Desktop", "File", "Institution", "Edit", "View", "Window", "Help"}));

  for (int choice = 1; choice <= 2; ++choice) {
    SCOPED_TRACE(choice);
    ASSERT_TRUE(focus("launcher"));
    ASSERT_TRUE(press_keys("alt+d"));
    ASSERT_TRUE(window_is("launcher", [](const Json& w) { return w["open_menu"] == "Halvix Desktop"; }));
    // The menu opens with the keyboard on its first item, About.
    ASSERT_TRUE(press_keys("Return"));
    ASSERT_TRUE(wait_until([&] {
      Json about = toplevels("GtkAboutDialog");
      return about.size() == 1 && about[0].value("active", false);
    })) << m_probe->request({{"op", "toplevels"}}).dump();
  }
  EXPECT_EQ(toplevels("GtkAboutDialog").size(), 1U);
}

// Ctrl+Z and Shift+Ctrl+Z reach the page before anything else, as in any browser: a page that only
// listens sees them and still gets the undo and redo, one that runs its own undo keeps its text, and one
// without a handler gets the undo and redo. Edit → Undo, chosen from the menu, still undoes.
//
// One key is typed each time. The engine gathers keys typed one after another into one undo step only
// while nothing else happens in the page between them; on a machine busy enough to hold the program up
// for seconds between two keys, the first key of "xyz" was seen to become a step of its own (the undo
// then left "x"), with no selection change or focus event visible to the page. A single key is one step
// however it arrives.
TEST_F(Keyboard, UndoAndRedoKeysReachThePageFirst) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_NO_FATAL_FAILURE(open_institution_window_with_a_field());
  struct Page {
    const char* name;
    const char* handler;  // what the page's keydown listener does with Ctrl+Z: "none" (no listener), "listens", "prevents"
    const char* after_undo;
    const char* after_redo;
  };
  const Page pages[] = {
      {"no handler", "none", "", "x"},
      {"a listener", "listens", "", "x"},
      {"its own undo", "prevents", "x", "x"},
  };
  // The field's value and the undo keys the page's listener saw.
  const char* const state = "return [document.getElementById('field').value, window.__seen];";
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    std::string setup = R"JS(
      document.getElementById('field').remove();
      const field = document.createElement('input');
      field.id = 'field';
      document.body.prepend(field);
      window.__seen = [];
      window.__handler = HANDLER;
      if (window.__handler !== 'none' && !window.__listening) {
        window.__listening = true;
        document.addEventListener('keydown', (e) => {
          if (!e.ctrlKey || e.key.toLowerCase() !== 'z') return;
          window.__seen.push(e.shiftKey ? 'shift+ctrl+z' : 'ctrl+z');
          if (window.__handler === 'prevents') e.preventDefault();
        });
      }
      field.focus();
      return document.activeElement === field;
    )JS";
    setup.replace(setup.find("HANDLER"), 7, Json(page.handler).dump());
    ASSERT_EQ(js(setup, k_institution_window), true);
    const bool listening = std::string(page.handler) != "none";
    ASSERT_TRUE(type_text("x"));
    ASSERT_TRUE(page_shows(state, Json::array({"x", Json::array()}), k_institution_window));
    ASSERT_TRUE(press_keys("ctrl+z"));
    ASSERT_TRUE(page_shows(state,
                           Json::array({page.after_undo, listening ? Json::array({"ctrl+z"}) : Json::array()}),
                           k_institution_window));
    ASSERT_TRUE(press_keys("ctrl+shift+z"));
    ASSERT_TRUE(page_shows(state,
                           Json::array({page.after_redo, listening ? Json::array({"ctrl+z", "shift+ctrl+z"})
                                                                   : Json::array()}),
                           k_institution_window));
  }
  // The page that runs its own undo still has its typing undone by the menu's Undo (the Edit menu's first
  // item), and keeps the keyboard afterwards.
  ASSERT_TRUE(press_keys("alt+e"));
  ASSERT_TRUE(window_is(k_institution_window, [](const Json& w) { return w["open_menu"] == "Edit"; }));
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(page_shows("return document.getElementById('field').value;", "", k_institution_window));
}

// When a menu closes, by a choice or by Escape, the keyboard is back on the page: what the chosen command
// focused takes the typed keys, and Escape reaches the page's dialog.
TEST_F(Keyboard, AfterAMenuTheKeyboardIsBackOnThePage) {
  ASSERT_NO_FATAL_FAILURE(start({institution(k_id_a, "Aurora", "https://aurora.example/")}));
  struct Sequence {
    const char* name;
    const char* before;                // keys pressed first, if any
    const char* opens;                 // the key that opens a menu
    const char* title;                 // that menu
    // Then pressed in the menu, each with the menu open after it (none: the menu has closed).
    std::vector<std::pair<const char*, const char*>> in_menu;
    const char* dialog;                // the page's dialog open afterwards
    const char* focus;                 // what has the page's focus in it
    const char* typed;                 // typed then into the address field, if anything
  };
  const Sequence sequences[] = {
      {"Institution, Add Institution…", nullptr, "alt+i", "Institution", {{"Return", nullptr}}, "editor", "address", "abc"},
      {"Institution, Switch Institution…", nullptr, "alt+i", "Institution", {{"Down", "Institution"}, {"Return", nullptr}},
       "switcher", "Open Aurora at aurora.example", nullptr},
      {"F10, Escape", "ctrl+shift+n", "F10", "Halvix Desktop", {{"Escape", nullptr}}, "editor", "address", "xy"},
      {"Alt+F, Escape", "ctrl+shift+n", "alt+f", "File", {{"Escape", nullptr}}, "editor", "address", "xy"},
      {"Alt+F, Right, Escape", "ctrl+shift+n", "alt+f", "File", {{"Right", "Institution"}, {"Escape", nullptr}}, "editor",
       "address", "xy"},
  };
  for (const auto& sequence : sequences) {
    SCOPED_TRACE(sequence.name);
    std::string open = std::string("return document.getElementById('") + sequence.dialog + "').open;";
    if (sequence.before != nullptr) {
      ASSERT_TRUE(press_keys(sequence.before));
      ASSERT_TRUE(page_shows(k_page_focus, sequence.focus));
    }
    ASSERT_TRUE(press_keys(sequence.opens));
    ASSERT_TRUE(window_is("launcher", [&](const Json& w) { return w["open_menu"] == sequence.title; }));
    for (const auto& [keys, menu] : sequence.in_menu) {
      SCOPED_TRACE(keys);
      ASSERT_TRUE(press_keys(keys));
      ASSERT_TRUE(window_is("launcher", [&](const Json& w) { return w["open_menu"] == (menu ? Json(menu) : Json()); }));
    }
    ASSERT_TRUE(keyboard_on_page());
    ASSERT_TRUE(page_shows(open, true));
    ASSERT_TRUE(page_shows(k_page_focus, sequence.focus));
    if (sequence.typed != nullptr) {
      ASSERT_TRUE(type_text(sequence.typed));
      ASSERT_TRUE(page_shows("return document.getElementById('address').value;", sequence.typed));
    }
    ASSERT_TRUE(press_keys("Escape"));
    ASSERT_TRUE(page_shows(open, false));
  }

  // Window → Show Institution Directory from an institution window: the launcher comes forward with the
  // keyboard on its page, and back in the institution window the typed keys reach its field again.
  ASSERT_NO_FATAL_FAILURE(open_institution_window_with_a_field());
  const char* const field = "return document.getElementById('field').value;";
  ASSERT_TRUE(type_text("ab"));
  ASSERT_TRUE(page_shows(field, "ab", k_institution_window));
  ASSERT_TRUE(press_keys("alt+w"));
  ASSERT_TRUE(window_is(k_institution_window, [](const Json& w) { return w["open_menu"] == "Window"; }));
  // Minimize, Maximize / Restore, then Show Institution Directory.
  for (const char* keys : {"Down", "Down", "Return"}) ASSERT_TRUE(press_keys(keys));
  ASSERT_TRUE(window_is("launcher", [](const Json& w) { return w.value("active", false); }));
  ASSERT_TRUE(keyboard_on_page("launcher"));
  ASSERT_TRUE(keyboard_on_page(k_institution_window));
  ASSERT_TRUE(press_keys("ctrl+shift+n"));
  ASSERT_TRUE(page_shows(k_page_focus, "address"));
  ASSERT_TRUE(type_text("cd"));
  ASSERT_TRUE(page_shows("return document.getElementById('address').value;", "cd"));
  ASSERT_TRUE(press_keys("Escape"));
  ASSERT_TRUE(page_shows("return document.getElementById('editor').open;", false));
  ASSERT_TRUE(focus(k_institution_window));
  ASSERT_TRUE(type_text("c"));
  ASSERT_TRUE(page_shows(field, "abc", k_institution_window));
  ASSERT_TRUE(window_is(k_institution_window, [](const Json& w) { return w["open_menu"].is_null(); }));
}

// Escape leaves the keyboard on the page whatever the engine showed over it: with the address field's own
// check showing (Return on an address that is none), Escape closes the editor, and the next typed key
// reaches the page, not a menu title.
TEST_F(Keyboard, EscapeFromACheckedFieldLeavesTheKeyboardOnThePage) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(press_keys("ctrl+shift+n"));
  ASSERT_TRUE(page_shows(k_page_focus, "address"));
  ASSERT_TRUE(type_text("abc"));
  ASSERT_TRUE(page_shows("return document.getElementById('address').value;", "abc"));
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(window_is("launcher", [](const Json& w) { return w.value("page_popover", false); }))
      << "the field's check did not show";
  ASSERT_TRUE(press_keys("Escape"));
  ASSERT_TRUE(page_shows("return document.getElementById('editor').open;", false));
  ASSERT_TRUE(keyboard_on_page());
  // The page hears the next key wherever its own focus is.
  ASSERT_EQ(js("window.__keys = []; document.addEventListener('keydown', (e) => window.__keys.push(e.key), true); "
               "return true;"),
            true);
  ASSERT_TRUE(type_text("q"));
  EXPECT_TRUE(page_shows("return window.__keys;", Json::array({"q"}))) << m_probe->window("launcher").dump();
}

// Every menu of the bar works from the keyboard in both kinds of window, opened with Alt and its letter or
// with F10 and Right: an item of the open menu has the keyboard, Down moves it to the next item, and
// Return runs the one that has it. In an institution window the File menu starts on "Print / Save as
// PDF…", which stays enabled while the window's own menu is open.
TEST_F(Keyboard, EveryMenuWorksFromTheKeyboardInEveryWindow) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  struct Menu {
    const char* title;
    const char* letter;  // with Alt, opens it
    int rights;          // times Right after F10, which opens the first menu
    // The first item that can be chosen, and the one below it, in the launcher and in an institution
    // window; the launcher's File menu has only Close Window enabled, so Down leaves it there.
    std::pair<const char*, const char*> launcher;
    std::pair<const char*, const char*> institution;
  };
  const Menu menus[] = {
      {"Halvix Desktop", "alt+d", 0, {"About Halvix Desktop", "Quit Halvix Desktop"},
       {"About Halvix Desktop", "Quit Halvix Desktop"}},
      {"File", "alt+f", 1, {"Close Window", "Close Window"}, {"Print / Save as PDF\u2026", "Close Window"}},
      {"Institution", "alt+i", 2, {"Add Institution\u2026", "Switch Institution\u2026"},
       {"Add Institution\u2026", "Switch Institution\u2026"}},
      {"Edit", "alt+e", 3, {"Undo", "Redo"}, {"Undo", "Redo"}},
      {"View", "alt+v", 4, {"Reload", "Zoom In"}, {"Reload", "Zoom In"}},
      {"Window", "alt+w", 5, {"Minimize", "Maximize / Restore"}, {"Minimize", "Maximize / Restore"}},
      {"Help", "alt+h", 6, {"Desktop Documentation", "Report a Problem\u2026"},
       {"Desktop Documentation", "Report a Problem\u2026"}},
  };
  // Opens `menu` in the window `label` has, by its letter or by F10 and Right.
  auto open_menu = [&](const std::string& label, const Menu& menu, bool by_letter) {
    if (by_letter) {
      ASSERT_TRUE(press_keys(menu.letter));
    } else {
      ASSERT_TRUE(press_keys("F10"));
      // Each Right moves on to the next menu once the one before has opened.
      for (int i = 0; i <= menu.rights; ++i) {
        if (i > 0) {
          ASSERT_TRUE(press_keys("Right"));
        }
        ASSERT_TRUE(window_is(label, [&](const Json& w) { return w["open_menu"] == menus[i].title; }));
      }
    }
    ASSERT_TRUE(window_is(label, [&](const Json& w) { return w["open_menu"] == menu.title; }));
  };
  // Waits until the item `text` of the window's open menu has the keyboard.
  auto item_has_keyboard = [&](const std::string& label, const char* text) {
    return window_is(label, [&](const Json& w) { return w["focus"].is_object() && w["focus"]["menu_item"] == text; })
           << " (awaited: the menu item \"" << text << "\" having the keyboard)";
  };

  ASSERT_NO_FATAL_FAILURE(open_institution_window_with_a_field());
  for (const std::string label : {"launcher", k_institution_window}) {
    for (const auto& menu : menus) {
      for (bool by_letter : {true, false}) {
        SCOPED_TRACE(label + ", " + menu.title + (by_letter ? ", by its letter" : ", by F10 and Right"));
        const auto& [first, second] = label == "launcher" ? menu.launcher : menu.institution;
        ASSERT_TRUE(focus(label));
        ASSERT_NO_FATAL_FAILURE(open_menu(label, menu, by_letter));
        ASSERT_TRUE(item_has_keyboard(label, first));
        ASSERT_TRUE(press_keys("Down"));
        ASSERT_TRUE(item_has_keyboard(label, second));
        ASSERT_TRUE(press_keys("Escape"));
        ASSERT_TRUE(keyboard_on_page(label));
      }
    }
  }

  // Print and Disconnect still follow the focused window: they stay enabled while the institution
  // window's File menu is open, and are disabled once the launcher has the focus.
  const Menu& file = menus[1];
  auto context_items = [&] {
    Json actions = m_probe->actions();
    return Json::array({actions["actions"]["menu.print"], actions["actions"]["menu.disconnect"]});
  };
  ASSERT_TRUE(focus(k_institution_window));
  ASSERT_NO_FATAL_FAILURE(open_menu(k_institution_window, file, true));
  ASSERT_TRUE(item_has_keyboard(k_institution_window, "Print / Save as PDF…"));
  EXPECT_EQ(context_items(), Json::array({true, true}));
  ASSERT_TRUE(press_keys("Escape"));
  ASSERT_TRUE(keyboard_on_page(k_institution_window));
  EXPECT_EQ(context_items(), Json::array({true, true}));
  ASSERT_TRUE(focus("launcher"));
  ASSERT_TRUE(wait_until([&] { return context_items() == Json::array({false, false}); }, e2e::k_step_deadline)) << context_items().dump();

  // Return runs the item that has the keyboard: Print opens the print dialog, Close Window closes the
  // institution window and then the launcher.
  ASSERT_TRUE(focus(k_institution_window));
  ASSERT_NO_FATAL_FAILURE(open_menu(k_institution_window, file, true));
  ASSERT_TRUE(item_has_keyboard(k_institution_window, "Print / Save as PDF\u2026"));
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_NO_FATAL_FAILURE(close_print_dialog());

  ASSERT_TRUE(focus(k_institution_window));
  ASSERT_NO_FATAL_FAILURE(open_menu(k_institution_window, file, false));
  ASSERT_TRUE(item_has_keyboard(k_institution_window, "Print / Save as PDF\u2026"));
  ASSERT_TRUE(press_keys("Down"));
  ASSERT_TRUE(item_has_keyboard(k_institution_window, "Close Window"));
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(wait_until([&] { return m_probe->window(k_institution_window).is_null(); }, e2e::k_step_deadline));

  ASSERT_TRUE(focus("launcher"));
  ASSERT_NO_FATAL_FAILURE(open_menu("launcher", file, false));
  ASSERT_TRUE(item_has_keyboard("launcher", "Close Window"));
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(wait_until([&] { return m_probe->window("launcher").is_null(); }, e2e::k_step_deadline));
}

// What a screen reader is told of the windows themselves, read from the accessibility bus: the web view
// bears its window's title, and follows it when the title changes; the menu bar has a plain name; no part
// is named by its type.
class ScreenReader : public Keyboard {
 protected:
  ScreenReader() : Keyboard({"GTK_A11Y=atspi"}) {}

  // The window (a frame) named `title` on the accessibility bus, or null.
  static Json frame(const Json& tree, const std::string& title) {
    for (const auto& application : tree) {
      for (const auto& window : application.value("children", Json::array())) {
        if (window.value("name", "") == title) return window;
      }
    }
    return nullptr;
  }

  // Every node below `node`, as "role: name".
  static void below(const Json& node, std::vector<std::string>& out) {
    for (const auto& child : node.value("children", Json::array())) {
      out.push_back(child.value("role", "") + ": " + child.value("name", ""));
      below(child, out);
    }
  }

  // Waits until the window titled `title` shows on the bus with a part named `expected` (as "role: name")
  // and none named by a type; what it shows otherwise.
  ::testing::AssertionResult window_reads(const std::string& title, const std::vector<std::string>& expected,
                                          e2e::Clock::duration deadline = e2e::k_deadline) {
    std::vector<std::string> parts;
    Json tree;
    bool read = wait_until([&] {
      tree = e2e::accessibility_tree();
      parts.clear();
      below(frame(tree, title), parts);
      for (const auto& part : parts) {
        if (part.find(": Gtk") != std::string::npos || part.find(": WebKit") != std::string::npos) return false;
      }
      for (const auto& want : expected) {
        if (std::find(parts.begin(), parts.end(), want) == parts.end()) return false;
      }
      return true;
    }, deadline);
    if (read) return ::testing::AssertionSuccess();
    Json shown = Json::array();
    for (const auto& application : tree.is_array() ? tree : Json::array()) {
      for (const auto& window : application.value("children", Json::array())) shown.push_back(window.value("name", ""));
    }
    return ::testing::AssertionFailure() << "the windows " << shown.dump() << "; \"" << title << "\" shows "
                                         << Json(parts).dump();
  }
};

TEST_F(ScreenReader, WebViewsBearTheirWindowsTitleAndTheMenuBarAPlainName) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(wait_until([] { return e2e::accessibility_tree().is_array(); })) << "the accessibility bus cannot be reached";
  ASSERT_NO_FATAL_FAILURE(open_institution_window_with_a_field("Aurora College"));
  ASSERT_TRUE(window_reads("Halvix Desktop", {"menu bar: Main menu", "widget: Halvix Desktop"}));
  ASSERT_TRUE(window_reads("Aurora College", {"menu bar: Main menu", "widget: Aurora College"}));
  Json retitled = m_probe->request({{"op", "retitle"}, {"label", k_institution_window}, {"title", "Aurora Library"}});
  ASSERT_TRUE(retitled.value("ok", false)) << retitled.dump();
  ASSERT_TRUE(window_reads("Aurora Library", {"menu bar: Main menu", "widget: Aurora Library"}));
}

// Every window is a window to a screen reader: the launcher, an institution window and the help window
// each show on the bus as a frame that is showing, and the one with the keyboard, and only that one, is
// active, whichever of them has it.
TEST_F(ScreenReader, EveryWindowIsAFrameAndTheOneWithTheKeyboardIsActive) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(wait_until([] { return e2e::accessibility_tree().is_array(); })) << "the accessibility bus cannot be reached";
  ASSERT_NO_FATAL_FAILURE(open_institution_window_with_a_field("Aurora College"));
  ASSERT_TRUE(m_probe->activate("menu.docs"));
  ASSERT_TRUE(page_ready("desktop-help")) << m_probe->windows().dump();
  const std::pair<const char*, const char*> windows[] = {
      {"launcher", "Halvix Desktop"}, {k_institution_window, "Aurora College"}, {"desktop-help", "Halvix Desktop Help"}};
  for (const auto& [label, title] : windows) {
    SCOPED_TRACE(title);
    ASSERT_TRUE(focus(label));
    // A menu opened and closed from the keyboard changes none of it.
    ASSERT_TRUE(press_keys("alt+f"));
    ASSERT_TRUE(window_is(label, [](const Json& w) { return w["open_menu"] == "File"; }));
    ASSERT_TRUE(press_keys("Escape"));
    ASSERT_TRUE(keyboard_on_page(label));
    // Each window as "role: name [states]", where the states are whether it is showing and active. The
    // role is read by the name GTK gives it: a "window" is what a screen reader is told is a frame, and a
    // window that lost its role reads as a "widget", which it is told is a filler.
    auto read = [&] {
      Json seen = Json::array();
      Json tree = e2e::accessibility_tree();
      for (const auto& [other_label, other_title] : windows) {
        Json window = frame(tree, other_title);
        Json states = window.value("states", Json::array());
        auto has = [&](const char* state) { return std::find(states.begin(), states.end(), state) != states.end(); };
        seen.push_back(window.value("role", "") + ": " + other_title + (has("showing") ? " showing" : "") +
                       (has("active") ? " active" : ""));
      }
      return seen;
    };
    Json expected = Json::array();
    for (const auto& [other_label, other_title] : windows) {
      expected.push_back(std::string("window: ") + other_title + " showing" + (other_title == title ? " active" : ""));
    }
    Json seen;
    ASSERT_TRUE(wait_until([&] {
      seen = read();
      return seen == expected;
    }, e2e::k_step_deadline)) << "a screen reader reads " << seen.dump();
  }
}

// What a screen reader reads while a menu or the About box is open: each menu bears its title, and no
// part of either is named by its type.
TEST_F(ScreenReader, OpenMenusAndTheAboutBoxNameEveryPart) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  ASSERT_TRUE(wait_until([] { return e2e::accessibility_tree().is_array(); })) << "the accessibility bus cannot be reached";
  ASSERT_NO_FATAL_FAILURE(open_institution_window_with_a_field("Aurora College"));
  struct Menu {
    const char* keys;
    const char* title;
  };
  const Menu menus[] = {{"alt+d", "Halvix Desktop"}, {"alt+f", "File"}, {"alt+i", "Institution"}, {"alt+e", "Edit"},
                        {"alt+v", "View"},           {"alt+w", "Window"}, {"alt+h", "Help"}};
  const std::pair<const char*, const char*> windows[] = {{"launcher", "Halvix Desktop"},
                                                         {k_institution_window, "Aurora College"}};
  for (const auto& [label, title] : windows) {
    for (const auto& menu : menus) {
      SCOPED_TRACE(std::string(title) + ", " + menu.title);
      ASSERT_TRUE(focus(label));
      ASSERT_TRUE(press_keys(menu.keys));
      ASSERT_TRUE(window_is(label, [&](const Json& w) { return w["open_menu"] == menu.title; }));
      ASSERT_TRUE(window_reads(title, {std::string("menu: ") + menu.title}));
      ASSERT_TRUE(press_keys("Escape"));
      ASSERT_TRUE(keyboard_on_page(label));
    }
  }

  ASSERT_TRUE(focus("launcher"));
  ASSERT_TRUE(press_keys("alt+d"));
  ASSERT_TRUE(window_is("launcher", [](const Json& w) { return w["open_menu"] == "Halvix Desktop"; }));
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(wait_until([&] { return toplevels("GtkAboutDialog").size() == 1; }));
  ASSERT_TRUE(window_reads("About Halvix Desktop", {"image: Halvix Desktop", "label: Halvix Desktop", "button: Close"}));
}

// Tab and Shift+Tab walk round the controls of the page, or of its open dialog, in every window: each
// press lands on the next (or previous) control, past the last comes the first again, and the window's
// keyboard focus stays on the web view the whole way.
TEST_F(Keyboard, TabAndShiftTabCycleThroughThePagesOwnControls) {
  ASSERT_NO_FATAL_FAILURE(start({institution(k_id_a, "Aurora", "https://aurora.example/"),
                                 institution(k_id_b, "Borealis", "https://borealis.example/")}));
  Json built = m_probe->request({{"op", "build_window"}, {"label", k_institution_window}, {"url", "/help.html"}});
  ASSERT_TRUE(built.value("ok", false)) << built.dump();
  ASSERT_TRUE(page_ready(k_institution_window));

  struct Place {
    const char* name;
    const char* window;
    std::function<void()> open;  // brings up the place with keys; the launcher page itself needs none
    const char* close;           // the key that leaves it, if any
  };
  const Place places[] = {
      {"launcher page", "launcher", [] {}, nullptr},
      {"editor", "launcher", [] { ASSERT_TRUE(press_keys("ctrl+shift+n")); }, "Escape"},
      {"confirm dialog", "launcher",
       [&] {
         ASSERT_EQ(js("document.querySelector('[aria-label=\"Remove Borealis\"]').focus(); return true;"), true);
         ASSERT_TRUE(press_keys("Return"));
       },
       "Escape"},
      {"switcher", "launcher", [] { ASSERT_TRUE(press_keys("ctrl+shift+i")); }, "Escape"},
      {"institution page", k_institution_window,
       [&] {
         ASSERT_EQ(js("for (const name of ['first', 'second']) { const b = document.createElement('button'); "
                      "b.id = name; b.textContent = name; document.body.append(b); } return true;",
                      k_institution_window),
                   true);
       },
       nullptr},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.name);
    ASSERT_TRUE(focus(place.window));
    ASSERT_NO_FATAL_FAILURE(place.open());
    if (place.close != nullptr) {
      ASSERT_TRUE(page_shows("return document.querySelector('dialog[open]') !== null;", true, place.window));
    }
    Json controls = js(k_page_controls, place.window);
    ASSERT_TRUE(controls.is_array() && controls.size() >= 2) << controls.dump();
    const auto n = static_cast<int>(controls.size());
    auto index = [&](const Json& name) {
      for (int i = 0; i < n; ++i) {
        if (controls[static_cast<std::size_t>(i)] == name) return i;
      }
      return -1;
    };
    for (const char* keys : {"Tab", "shift+Tab"}) {
      SCOPED_TRACE(keys);
      const int step = std::string(keys) == "Tab" ? 1 : -1;
      // Where the focus starts: on no control at first, then where the other direction left it.
      Json previous = js(k_page_focus, place.window);
      Json seen = Json::array();
      // Twice round, so that every control is left once in each direction and the wrap is crossed.
      for (int press = 0; press <= 2 * n; ++press) {
        ASSERT_TRUE(press_keys(keys));
        Json now;
        bool settled = wait_until([&] {
          now = m_probe->eval(place.window, k_page_focus).value("value", Json());
          return index(now) >= 0 && (index(previous) < 0 || index(now) == ((index(previous) + step) % n + n) % n);
        }, e2e::k_step_deadline);
        Json where = m_probe->window(place.window)["focus"];
        seen.push_back(now);
        ASSERT_TRUE(settled) << "the page's focus went " << seen.dump() << " through " << controls.dump()
                             << "; the window's is on " << where.dump();
        EXPECT_EQ(where.value("web_view", false), true) << where.dump();
        previous = now;
      }
    }
    if (place.close != nullptr) {
      ASSERT_TRUE(press_keys(place.close));
      ASSERT_TRUE(page_shows("return document.querySelector('dialog[open]') === null;", true, place.window));
    }
  }
}

// After a failure, the keyboard user sees it and can go on typing: the banner of a failed Open comes
// into view however far down the list the Open was, and a save that failed slowly gives the focus back
// to the address field.
TEST_F(Keyboard, FailuresShowInViewAndGiveTheFocusBack) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  Json many = Json::array();
  for (int i = 0; i < 50; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    char name[32];
    std::snprintf(name, sizeof name, "Institution %02d", i);
    many.push_back(institution(id, name, "https://i" + std::to_string(i) + ".example/"));
  }
  script_replies({{"list", {{{"value", {{"institutions", many}, {"last", nullptr}}}}}},
                  {"connect", {{{"error", "The server did not answer."}}}},
                  {"save", {{{"hold", true}}}}});
  // Scrolled to the bottom, with the keyboard on the last row's Open button.
  ASSERT_EQ(js("await refresh(); const open = document.querySelectorAll('#profiles button[aria-label^=\"Open \"]'); "
               "open[open.length - 1].focus(); window.scrollTo(0, document.documentElement.scrollHeight); return true;"),
            true);
  ASSERT_TRUE(page_shows("return window.scrollY > 1000 && document.activeElement.textContent === 'Open \u2197';", true));
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(page_shows("return !document.getElementById('connection-error').hidden;", true));
  ASSERT_TRUE(page_shows("const r = document.getElementById('connection-error').getBoundingClientRect(); "
                         "return r.top >= 0 && r.bottom <= window.innerHeight;",
                         true))
      << js("return [document.getElementById('connection-error').getBoundingClientRect().top, window.innerHeight];");

  ASSERT_TRUE(press_keys("ctrl+shift+n"));
  ASSERT_TRUE(page_shows(k_page_focus, "address"));
  ASSERT_TRUE(type_text("https://slow.example"));
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(page_shows("return document.getElementById('address').disabled && window.__held.save !== undefined;", true));
  ASSERT_EQ(js("window.__held.save.reject('The server did not answer.'); return true;"), true);
  ASSERT_TRUE(page_shows("return [document.getElementById('editor').open, document.getElementById('form-error').textContent];",
                         Json::array({true, "The server did not answer."})));
  ASSERT_TRUE(page_shows(k_page_focus, "address"));
  ASSERT_TRUE(type_text("/x"));
  ASSERT_TRUE(page_shows("return document.getElementById('address').value;", "https://slow.example/x"));
}

// Long unbroken names stay inside the confirm dialog and the switcher's choices, and the muted captions
// keep the brand blue at full strength: 4.5:1 or better against what is behind them.
TEST_F(Keyboard, LongNamesWrapAndCaptionsKeepTheirContrast) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  const std::string long_name(120, 'W');
  script_replies({{"list", {{{"value", {{"institutions", {institution(k_id_a, long_name, "https://long.example/")}},
                                        {"last", nullptr}}}}}}});
  ASSERT_EQ(js("await refresh(); return true;"), true);

  // What of the open dialog overflows: the dialog itself, an element reaching past its box, or a text or
  // button wider inside than its own box; each named by its tag, class and width.
  const char* const overflowing = R"JS(
    const dialog = document.querySelector('dialog[open]');
    const box = dialog.getBoundingClientRect();
    const outside = Array.from(dialog.querySelectorAll('*')).filter((e) => {
      const r = e.getBoundingClientRect();
      const text = e.matches('button, p, h2, strong, small');
      return r.width > 0 && (r.right > box.right + 0.5 || (text && e.scrollWidth > e.clientWidth + 1));
    }).map((e) => e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().width));
    if (dialog.scrollWidth > dialog.clientWidth) outside.unshift('dialog ' + dialog.scrollWidth);
    return outside;
  )JS";
  ASSERT_EQ(js("document.querySelector('#profiles button[aria-label^=\"Remove \"]').focus(); return true;"), true);
  ASSERT_TRUE(press_keys("Return"));
  ASSERT_TRUE(page_shows("return document.getElementById('confirm').open;", true));
  ASSERT_TRUE(page_shows(overflowing, Json::array())) << "the confirm dialog";
  ASSERT_TRUE(press_keys("Escape"));
  ASSERT_TRUE(page_shows("return document.getElementById('confirm').open;", false));
  ASSERT_EQ(js("await showSwitcher(); return true;"), true);
  ASSERT_TRUE(page_shows(overflowing, Json::array())) << "the switcher";
  ASSERT_TRUE(press_keys("Escape"));

  // The lowest contrast of a muted caption against the first opaque background behind it, with the
  // opacity of the caption and its ancestors blended in.
  Json ratio = js(R"JS(
    const rgba = (text) => (text.match(/[\d.]+/g) || []).map(Number);
    const luminance = ([r, g, b]) => {
      const c = [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    let lowest = Infinity;
    for (const caption of document.querySelectorAll('.eyebrow.muted')) {
      let alpha = 1;
      let background = null;
      for (let e = caption; e; e = e.parentElement) {
        const style = getComputedStyle(e);
        alpha *= Number(style.opacity);
        const bg = rgba(style.backgroundColor);
        if (!background && bg.length >= 3 && (bg.length === 3 || bg[3] > 0)) background = bg.slice(0, 3);
      }
      background = background || [255, 255, 255];
      const fg = rgba(getComputedStyle(caption).color).slice(0, 3).map((v, i) => v * alpha + background[i] * (1 - alpha));
      const [light, dark] = [luminance(fg), luminance(background)].sort((a, b) => b - a);
      lowest = Math.min(lowest, (light + 0.05) / (dark + 0.05));
    }
    return lowest;
  )JS");
  ASSERT_TRUE(ratio.is_number()) << ratio.dump();
  EXPECT_GE(ratio.get<double>(), 4.5);
}

}  // namespace
