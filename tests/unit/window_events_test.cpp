// The window-event listener: which window's focus enables "print" and "disconnect", what a destroyed
// window leaves behind, and the search for the focused window.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop_menu/menu.h"
#include "desktop_menu/menu_state.h"
#include "desktop_menu/window_events.h"
#include "fake_shell.h"
#include "main/startup.h"

namespace {

using shell::WindowEventKind;

// Two different labels that both begin with the institution prefix; nothing else in them matters
// to these tests.
constexpr const char* k_a = "institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* k_b = "institution-0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

// An application with the menu installed and the launcher, two institution windows and the help window,
// listed in that order.
class WindowEvents : public ::testing::Test {
 protected:
  // The window order is the order the focus search walks, so "launcher" before k_a before k_b is
  // what the "listed first" and "listed after" cases rely on.
  void SetUp() override {
    // The state is managed before the menu is installed, so the listener finds the zoom levels it
    // clears when a window is destroyed.
    app.manage(state);
    ASSERT_TRUE(desktop_menu::install(app));
    for (const char* label : {"launcher", k_a, k_b, "desktop-help"}) app.add_window(label);
    // Installing the menu and adding windows may log, so the log is emptied to let tests compare
    // it against only their own events.
    app.log->entries.clear();
  }

  void send(const std::string& label, WindowEventKind kind) {
    desktop_menu::window_event(app.window(label), shell::WindowEvent{kind});
  }
  // Clears all four windows first, so focus set by one table case never carries into the next.
  void focus_only(std::vector<std::string> labels) {
    for (const char* label : {"launcher", k_a, k_b, "desktop-help"}) app.window(label)->focused = false;
    for (const auto& label : labels) app.window(label)->focused = true;
  }
  // Both items' state; they must always agree.
  bool enabled() {
    // EXPECT rather than ASSERT, so a disagreement is reported and the table loop still runs the
    // remaining cases.
    bool print = app.menu_items.at("print")->enabled;
    EXPECT_EQ(print, app.menu_items.at("disconnect")->enabled);
    return print;
  }
  void set_both(bool on) {
    app.menu_items.at("print")->enabled = on;
    app.menu_items.at("disconnect")->enabled = on;
  }

  fake::App app;
  std::shared_ptr<desktop_menu::MenuState> state = make_menu_state();
};

// Each case sets `before` to the opposite of `after` when the event should change the items. For
// example, "institution gains focus" starts false and expects true, so a listener that did nothing
// would fail. The last three cases keep `before` equal to `after` to show those events leave the
// items alone.
TEST_F(WindowEvents, FocusChangesDecideBothItems) {
  struct Case {
    const char* name;
    std::vector<std::string> focused;  // windows that report focus when the event arrives
    std::string window;
    WindowEventKind kind;
    bool before;
    bool after;
  };
  const Case cases[] = {
      {"institution gains focus", {k_a}, k_a, WindowEventKind::focused, false, true},
      {"launcher gains focus", {"launcher"}, "launcher", WindowEventKind::focused, true, false},
      {"help gains focus", {"desktop-help"}, "desktop-help", WindowEventKind::focused, true, false},
      // A window that gains focus decides by its own label, whatever the others report.
      {"gained focus asks nobody else", {"launcher"}, k_a, WindowEventKind::focused, false, true},
      {"lost focus to another institution", {k_b}, k_a, WindowEventKind::unfocused, false, true},
      {"lost focus to the launcher", {"launcher"}, k_a, WindowEventKind::unfocused, true, false},
      {"lost focus to nobody", {}, k_a, WindowEventKind::unfocused, true, false},
      // The window losing focus still reports it and is listed first: it is never the reason, and the
      // search stops at it.
      {"loser still reports focus, listed first", {k_a, k_b}, k_a, WindowEventKind::unfocused, true, false},
      {"loser still reports focus, listed after", {k_a, k_b}, k_b, WindowEventKind::unfocused, false, true},
      {"destroyed while another institution has focus", {k_b}, k_a, WindowEventKind::destroyed, false, true},
      {"destroyed while the launcher has focus", {"launcher"}, k_a, WindowEventKind::destroyed, true, false},
      {"destroyed window still reports focus", {k_a}, k_a, WindowEventKind::destroyed, true, false},
      // Other events change nothing, whatever has focus.
      {"close request", {}, k_a, WindowEventKind::close_requested, true, true},
      {"resize", {k_a}, "launcher", WindowEventKind::resized, false, false},
      {"move", {}, k_a, WindowEventKind::moved, true, true},
  };
  for (const auto& c : cases) {
    // Names the current case in any failure message, since all cases share one assertion.
    SCOPED_TRACE(c.name);
    focus_only(c.focused);
    // Both items are forced to `before` after focus is set, so the result comes only from the
    // event sent next.
    set_both(c.before);
    send(c.window, c.kind);
    EXPECT_EQ(enabled(), c.after);
  }
}

// Closing is requested and focus is lost first, to show that neither removes a zoom step: both
// entries survive until the destroyed event.
TEST_F(WindowEvents, DestructionForgetsOnlyThatWindowsZoomStep) {
  ASSERT_TRUE(state->with_zoom_levels([](desktop_menu::ZoomLevels& levels) {
    levels[k_a] = 4;
    levels[k_b] = -2;
  }));
  send(k_a, WindowEventKind::close_requested);
  send(k_a, WindowEventKind::unfocused);
  // The callback returns a copy of the map, so it can be checked after the lock is released.
  auto levels = state->with_zoom_levels([](desktop_menu::ZoomLevels& levels) { return levels; });
  ASSERT_TRUE(levels);
  EXPECT_EQ(levels->size(), 2U);
  send(k_a, WindowEventKind::destroyed);
  levels = state->with_zoom_levels([](desktop_menu::ZoomLevels& levels) { return levels; });
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, (desktop_menu::ZoomLevels{{k_b, -2}}));
  // A window that never zoomed is destroyed without trouble.
  send("desktop-help", WindowEventKind::destroyed);
  // Destroying a window with no entry leaves k_b's entry, so one remains.
  EXPECT_EQ(state->with_zoom_levels([](desktop_menu::ZoomLevels& levels) { return levels.size(); }), 1U);
}

// The throw inside the callback poisons the zoom lock. With only k_b focused, destroying k_a must
// still enable both items even though the zoom step cannot be forgotten.
TEST_F(WindowEvents, PoisonedZoomLockStillSetsTheItems) {
  (void)state->with_zoom_levels([](desktop_menu::ZoomLevels&) -> int { throw std::runtime_error("failed inside"); });
  focus_only({k_b});
  send(k_a, WindowEventKind::destroyed);
  EXPECT_TRUE(enabled());
}

TEST_F(WindowEvents, OneItemFailingDoesNotKeepTheOtherFromChanging) {
  // Only the print item's change fails. The log shows disconnect is still attempted after it, in
  // that order.
  app.fail("menu:print", "cannot change the item");
  focus_only({k_a});
  send(k_a, WindowEventKind::focused);
  EXPECT_FALSE(app.menu_items.at("print")->enabled);
  EXPECT_TRUE(app.menu_items.at("disconnect")->enabled);
  EXPECT_EQ(app.log->entries, (std::vector<std::string>{"menu:print:enable", "menu:disconnect:enable"}));
}

// With no menu installed there are no items to change, so nothing is logged. The destroyed event
// still takes k_a's zoom level from 3 entries to none.
TEST(WindowEventsWithoutMenu, FocusChangesNothingAndDestructionOnlyForgetsTheZoomStep) {
  fake::App app;
  auto state = make_menu_state();
  app.manage(state);
  auto window = app.add_window(k_a);
  window->focused = true;
  ASSERT_TRUE(state->with_zoom_levels([](desktop_menu::ZoomLevels& levels) { levels[k_a] = 3; }));
  desktop_menu::window_event(window, {WindowEventKind::focused});
  desktop_menu::window_event(window, {WindowEventKind::destroyed});
  EXPECT_TRUE(app.log->entries.empty());
  EXPECT_EQ(state->with_zoom_levels([](desktop_menu::ZoomLevels& levels) { return levels.size(); }), 0U);
}

TEST(Focused, FirstWindowReportingFocusInTheShellsOrder) {
  fake::App app;
  EXPECT_EQ(desktop_menu::focused(app), nullptr);
  for (const char* label : {"launcher", k_a, k_b}) app.add_window(label);
  EXPECT_EQ(desktop_menu::focused(app), nullptr);
  app.window(k_b)->focused = true;
  EXPECT_EQ(desktop_menu::focused(app)->label(), k_b);
  // Once k_a and k_b both report focus, k_a wins because it was added before k_b.
  app.window(k_a)->focused = true;
  EXPECT_EQ(desktop_menu::focused(app)->label(), k_a);
  // A window whose answer fails counts as not focused; the search goes on.
  app.fail(std::string(k_a) + ":is_focused", "gone");
  EXPECT_EQ(desktop_menu::focused(app)->label(), k_b);
}

// The prefix is matched case-sensitively and at the very start. "institution-" alone qualifies,
// while a leading space, an underscore or a missing dash does not.
TEST(InstitutionLabel, PrefixIsTwelveExactBytes) {
  struct Case {
    const char* label;
    bool institution;
  };
  const Case cases[] = {
      {k_a, true},           {"institution-", true},  {"institution", false},  {"Institution-x", false},
      {"INSTITUTION-x", false}, {"launcher", false}, {"desktop-help", false}, {"", false},
      {" institution-x", false}, {"institution_x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_menu::is_institution_label(c.label), c.institution) << c.label;
}

}  // namespace
