// The menu actions: the ids that need no window, the actions on the focused window and their failure
// message, and the zoom steps per window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_menu/actions.h"
#include "desktop_menu/help.h"
#include "desktop_menu/menu_state.h"
#include "desktop_menu/updates.h"
#include "desktop_menu/window_events.h"
#include "fake_shell.h"
#include "main/startup.h"

namespace {

using desktop_menu::LauncherAction;

constexpr const char* k_a = "institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* k_b = "institution-0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d";

const LauncherAction k_window_failed =
    LauncherAction::Message{"Desktop action unavailable", "The current window could not complete this action."};

class Actions : public ::testing::Test {
 protected:
  void SetUp() override { app.manage(state); }

  std::vector<LauncherAction> taken() {
    auto actions = desktop_menu::take_menu_actions("launcher", *state);
    EXPECT_TRUE(actions) << actions.error();
    return actions.value_or(std::vector<LauncherAction>{});
  }
  std::shared_ptr<fake::Window> focus(const std::string& label) {
    auto window = app.window(label) ? app.window(label) : app.add_window(label);
    window->focused = true;
    return window;
  }
  std::optional<std::int32_t> step(const std::string& label) {
    auto found = state->with_zoom_levels([&](desktop_menu::ZoomLevels& levels) -> std::optional<std::int32_t> {
      auto it = levels.find(label);
      if (it == levels.end()) return std::nullopt;
      return it->second;
    });
    return found.value_or(std::nullopt);
  }
  void act(std::string_view id) { desktop_menu::on_action(app, id); }

  fake::App app;
  std::shared_ptr<desktop_menu::MenuState> state = make_menu_state();
};

TEST_F(Actions, LauncherActionsAreQueuedAndRaiseTheLauncherEvenWithoutFocus) {
  // No window at all: the launcher is built for the first action and raised for the others.
  act("add");
  act("switch");
  act("manage");
  act("switch");
  EXPECT_EQ(taken(), (std::vector<LauncherAction>{LauncherAction::Add{}, LauncherAction::Switch{},
                                                  LauncherAction::Manage{}, LauncherAction::Switch{}}));
  EXPECT_EQ(app.log->entries.front(), "build:launcher");
  EXPECT_EQ(std::count(app.log->entries.begin(), app.log->entries.end(), "emit:launcher:desktop-menu-action:null"), 4);
}

TEST_F(Actions, QuitEndsWithExitCodeZero) {
  focus(k_a);
  act("quit");
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_TRUE(app.log->entries.empty());
}

TEST_F(Actions, ShowInstitutionsBringsUpTheLauncherAndDropsItsFailure) {
  act("show-institutions");
  EXPECT_EQ(app.log->entries, std::vector<std::string>{"build:launcher"});
  app.window("launcher")->minimized = true;
  app.fail("launcher:show", "cannot show");
  act("show-institutions");
  EXPECT_EQ(app.log->entries, (std::vector<std::string>{"build:launcher", "launcher:unminimize", "launcher:show"}));
  EXPECT_TRUE(taken().empty());
}

TEST_F(Actions, DocsOpensTheHelpWindow) {
  act("docs");
  EXPECT_NE(app.window(desktop_menu::k_help_label), nullptr);
}

TEST_F(Actions, UpdatesStartsAnInteractiveCheck) {
  // This build has no update service, so the check the user asked for says so.
  act("updates");
  app.run_tasks();
  const std::vector<LauncherAction> expected{LauncherAction::Message{
      std::string(desktop_menu::k_updates_title), std::string(desktop_menu::k_no_update_feed)}};
  EXPECT_EQ(taken(), expected);
}

TEST_F(Actions, ReportOpensTheTrackerOrSaysWhereToGo) {
  act("report");
  EXPECT_EQ(app.log->entries,
            std::vector<std::string>{"open_in_browser:https://github.com/veltrano/halvix-desktop/issues"});
  EXPECT_TRUE(taken().empty());
  app.fail("open_in_browser", "no browser");
  act("report");
  const std::vector<LauncherAction> expected{LauncherAction::Message{
      "Could not open browser", "Visit github.com/veltrano/halvix-desktop/issues in your browser."}};
  EXPECT_EQ(taken(), expected);
}

TEST(BrowserFailedText, DropsOnlyTheScheme) {
  EXPECT_EQ(desktop_menu::browser_failed_text("https://example.org/a/b?c"), "Visit example.org/a/b?c in your browser.");
  EXPECT_EQ(desktop_menu::browser_failed_text("example.org"), "Visit example.org in your browser.");
}

TEST_F(Actions, WindowActionsNeedAFocusedWindow) {
  app.add_window("launcher");
  app.add_window(k_a);
  for (const char* id : {"close", "print", "disconnect", "reload", "zoom-in", "zoom-out", "zoom-reset", "minimize",
                         "maximize", "fullscreen", "Quit", "nonsense", ""}) {
    act(id);
  }
  EXPECT_TRUE(app.log->entries.empty());
  EXPECT_FALSE(app.exit_code);
  EXPECT_EQ(step(k_a), std::nullopt);
  EXPECT_TRUE(taken().empty());
}

TEST_F(Actions, EachIdActsOnTheFocusedWindowOnly) {
  struct Case {
    const char* focused;
    const char* id;
    std::vector<std::string> log;
  };
  const std::string a = k_a;
  const std::vector<Case> cases = {
      {"launcher", "close", {"launcher:close"}},
      {"desktop-help", "close", {"desktop-help:close"}},
      {k_a, "close", {a + ":close"}},
      {"launcher", "print", {}},
      {"desktop-help", "print", {}},
      {k_a, "print", {a + ":print"}},
      {"launcher", "disconnect", {}},
      {k_a, "disconnect", {a + ":close"}},
      {"launcher", "reload", {"launcher:reload"}},
      {k_a, "reload", {a + ":reload"}},
      {k_a, "minimize", {a + ":minimize"}},
      // Unknown ids, and known ones in another letter case, do nothing.
      {k_a, "Quit", {}},
      {k_a, "Reload", {}},
      {k_a, "zoom", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.focused) + " " + c.id);
    fake::App fresh;
    fresh.manage(make_menu_state());
    fresh.add_window("launcher");
    fresh.add_window(k_a);
    fresh.add_window(k_b);
    fresh.add_window("desktop-help");
    fresh.window(c.focused)->focused = true;
    desktop_menu::on_action(fresh, c.id);
    EXPECT_EQ(fresh.log->entries, c.log);
    EXPECT_FALSE(fresh.exit_code);
  }
}

TEST_F(Actions, MaximizeAndFullScreenToggle) {
  auto window = focus(k_a);
  act("maximize");
  act("maximize");
  act("fullscreen");
  act("fullscreen");
  const std::string a = k_a;
  EXPECT_EQ(app.log->entries, (std::vector<std::string>{a + ":maximize", a + ":unmaximize", a + ":fullscreen",
                                                         a + ":unfullscreen"}));
  EXPECT_FALSE(window->maximized);
  EXPECT_FALSE(window->fullscreen);
}

TEST_F(Actions, AFailingWindowOperationIsReportedInTheLauncher) {
  const std::string a = k_a;
  struct Case {
    const char* id;
    std::string failing;
  };
  const Case cases[] = {
      {"close", a + ":close"},           {"print", a + ":print"},         {"disconnect", a + ":close"},
      {"reload", a + ":reload"},         {"minimize", a + ":minimize"},   {"maximize", a + ":is_maximized"},
      {"maximize", a + ":maximize"},     {"fullscreen", a + ":is_fullscreen"}, {"fullscreen", a + ":fullscreen"},
      {"zoom-in", a + ":set_zoom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " with " + c.failing);
    fake::App fresh;
    auto menu = make_menu_state();
    fresh.manage(menu);
    fresh.add_window(k_a)->focused = true;
    fresh.fail(c.failing, "the shell's own words");
    desktop_menu::on_action(fresh, c.id);
    auto queued = desktop_menu::take_menu_actions("launcher", *menu);
    ASSERT_TRUE(queued);
    EXPECT_EQ(*queued, std::vector<LauncherAction>{k_window_failed});
    // Queuing the message brings up the launcher, which takes focus from the failed window.
    EXPECT_NE(fresh.window("launcher"), nullptr);
  }
}

TEST_F(Actions, ZoomClimbsToTwoAndFallsToOneHalfThenStays) {
  auto window = focus(k_a);
  for (int i = 0; i < 11; ++i) act("zoom-in");
  ASSERT_EQ(window->zooms.size(), 11U);
  for (int i = 0; i < 10; ++i) EXPECT_DOUBLE_EQ(window->zooms[i], 1.0 + (i + 1) / 10.0) << i;
  EXPECT_EQ(window->zooms[10], 2.0);
  EXPECT_EQ(step(k_a), 10);

  act("zoom-reset");
  EXPECT_EQ(window->zooms.back(), 1.0);
  window->zooms.clear();
  for (int i = 0; i < 6; ++i) act("zoom-out");
  ASSERT_EQ(window->zooms.size(), 6U);
  EXPECT_DOUBLE_EQ(window->zooms[0], 0.9);
  EXPECT_EQ(window->zooms[4], 0.5);
  EXPECT_EQ(window->zooms[5], 0.5);
  EXPECT_EQ(step(k_a), -5);
  EXPECT_TRUE(taken().empty());
}

TEST_F(Actions, ResetOfAnUnzoomedWindowAppliesOneAndLeavesStepZero) {
  auto window = focus("launcher");
  act("zoom-reset");
  EXPECT_EQ(window->zooms, std::vector<double>{1.0});
  EXPECT_EQ(step("launcher"), 0);
}

TEST_F(Actions, ZoomStepsArePerWindowAndForgottenWithTheWindow) {
  auto a = focus(k_a);
  act("zoom-in");
  act("zoom-in");
  a->focused = false;
  auto b = focus(k_b);
  act("zoom-out");
  b->focused = false;
  auto launcher = focus("launcher");
  act("zoom-in");
  EXPECT_EQ(step(k_a), 2);
  EXPECT_EQ(step(k_b), -1);
  EXPECT_EQ(step("launcher"), 1);
  EXPECT_EQ(launcher->zooms, std::vector<double>{1.1});

  // The window is closed and opened again: it starts at 100 %.
  launcher->focused = false;
  desktop_menu::window_event(a, {shell::WindowEventKind::destroyed});
  app.remove_window(k_a);
  auto reopened = focus(k_a);
  act("zoom-in");
  EXPECT_EQ(reopened->zooms, std::vector<double>{1.1});
  EXPECT_EQ(step(k_a), 1);
}

TEST_F(Actions, FailedZoomKeepsTheStepAndReportsAfterReleasingTheLock) {
  auto window = focus(k_a);
  act("zoom-in");
  app.fail(std::string(k_a) + ":set_zoom", "view gone");
  act("zoom-in");
  EXPECT_EQ(step(k_a), 1);
  EXPECT_EQ(window->zooms, (std::vector<double>{1.1, 1.2}));
  EXPECT_EQ(taken(), std::vector<LauncherAction>{k_window_failed});
  // A window whose very first zoom fails keeps an entry at step 0.
  auto help = focus("desktop-help");
  window->focused = false;
  app.fail("desktop-help:set_zoom", "view gone");
  act("zoom-out");
  EXPECT_EQ(step("desktop-help"), 0);
}

TEST_F(Actions, PoisonedZoomLockMakesZoomDoNothingSilently) {
  auto window = focus(k_a);
  (void)state->with_zoom_levels([](desktop_menu::ZoomLevels&) -> int { throw std::runtime_error("failed inside"); });
  act("zoom-in");
  act("zoom-reset");
  EXPECT_TRUE(window->zooms.empty());
  EXPECT_TRUE(taken().empty());
  EXPECT_TRUE(app.log->entries.empty());
}

TEST(ZoomFactor, StepOverTenPlusOne) {
  EXPECT_EQ(desktop_menu::zoom_factor(-5), 0.5);
  EXPECT_EQ(desktop_menu::zoom_factor(0), 1.0);
  EXPECT_EQ(desktop_menu::zoom_factor(10), 2.0);
  EXPECT_DOUBLE_EQ(desktop_menu::zoom_factor(1), 1.1);
}

}  // namespace
