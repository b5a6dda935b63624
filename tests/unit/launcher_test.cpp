// The launcher window: built once with its settings, otherwise brought back in a fixed order; its pages
// stay on the application's own origin; notifications never report failure to their callers.
#include "main/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_shell.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(Launcher, BuildsTheWindowWhenThereIsNone) {
  fake::App app;
  auto window = launcher(app);
  ASSERT_TRUE(window) << window.error();
  EXPECT_THAT(app.log->entries, ElementsAre("build:launcher"));

  auto built = app.window("launcher");
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(window->get(), built.get());
  const shell::WindowSpec& spec = built->spec();
  EXPECT_EQ(spec.label, "launcher");
  EXPECT_EQ(spec.url, "/index.html");
  EXPECT_EQ(spec.title, "Halvix Desktop");
  EXPECT_EQ(spec.inner_size, (shell::Size{1080, 748}));
  EXPECT_EQ(spec.min_inner_size, (shell::Size{680, 520}));
  ASSERT_TRUE(spec.on_navigation);
  EXPECT_EQ(spec.on_navigation("https://example.org/"), shell::NavigationDecision::refuse);
  EXPECT_EQ(spec.on_navigation("halvix-app://localhost/help.html"), shell::NavigationDecision::allow);
  ASSERT_TRUE(spec.on_new_window);
  EXPECT_EQ(spec.on_new_window("halvix-app://localhost/index.html", {}), shell::NewWindowResponse::deny);
  // Everything else stays at the shell's defaults.
  EXPECT_FALSE(spec.on_download);
  EXPECT_EQ(spec.initialization_script, "");
  EXPECT_FALSE(spec.title_bar_style);
  EXPECT_FALSE(spec.data_store_id);
}

TEST(Launcher, BuildFailureIsTheShellsError) {
  fake::App app;
  app.fail("build:launcher", "the display went away");
  auto window = launcher(app);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "the display went away");
}

TEST(Launcher, BringsBackAnExistingWindowWithoutRebuildingIt) {
  fake::App app;
  auto existing = app.add_window("launcher");
  existing->minimized = true;
  existing->visible = false;
  auto window = launcher(app);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(window->get(), existing.get());
  EXPECT_THAT(app.log->entries, ElementsAre("launcher:unminimize", "launcher:show", "launcher:set_focus"));
  EXPECT_FALSE(existing->minimized);
  EXPECT_TRUE(existing->visible);
  EXPECT_TRUE(existing->focused);
}

TEST(Launcher, StopsAtTheFirstFailingWindowOperation) {
  struct Case {
    const char* failing;
    std::vector<std::string> attempted;
  };
  const Case cases[] = {
      {"launcher:unminimize", {"launcher:unminimize"}},
      {"launcher:show", {"launcher:unminimize", "launcher:show"}},
      {"launcher:set_focus", {"launcher:unminimize", "launcher:show", "launcher:set_focus"}},
  };
  for (const Case& c : cases) {
    fake::App app;
    app.add_window("launcher");
    app.fail(c.failing, std::string("failed: ") + c.failing);
    auto window = launcher(app);
    ASSERT_FALSE(window) << c.failing;
    EXPECT_EQ(window.error(), std::string("failed: ") + c.failing);
    EXPECT_EQ(app.log->entries, c.attempted) << c.failing;
  }
}

TEST(Launcher, OtherWindowsDoNotCount) {
  fake::App app;
  app.add_window("desktop-help");
  app.add_window("institution-0b1c2d3e-4f50-4617-8899-aabbccddeeff");
  ASSERT_TRUE(launcher(app));
  EXPECT_THAT(app.log->entries, ElementsAre("build:launcher"));
}

TEST(LauncherNavigation, OnlyTheAssetOriginIsAllowed) {
  struct Case {
    const char* url;
    shell::NavigationDecision expected;
  };
  using enum shell::NavigationDecision;
  const Case cases[] = {
      {"halvix-app://localhost/index.html", allow},
      {"halvix-app://localhost/help.html#top", allow},
      {"halvix-app://localhost/", allow},
      {"halvix-app://localhost:8080/anything?query=1", allow},
      {"HALVIX-APP://localhost/index.html", allow},  // the parser lowercases the scheme
      {"halvix-app://LOCALHOST/index.html", refuse},
      {"halvix-app://localhost.evil/index.html", refuse},
      {"halvix-app://other/index.html", refuse},
      {"halvix-app:/index.html", refuse},
      {"halvix-app:index.html", refuse},
      {"https://localhost/index.html", refuse},
      {"http://localhost/index.html", refuse},
      {"https://example.org/", refuse},
      {"ipc://localhost/list", refuse},
      {"halvix://open/0b1c2d3e-4f50-4617-8899-aabbccddeeff", refuse},
      {"about:blank", refuse},
      {"data:text/html,<p>hi</p>", refuse},
      {"javascript:alert(1)", refuse},
      {"/index.html", refuse},
      {"", refuse},
      {"not a url", refuse},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher_navigation_filter(c.url), c.expected) << c.url;
  }
}

TEST(LauncherNavigation, NewWindowsAreAlwaysRefused) {
  EXPECT_EQ(launcher_new_window_handler("halvix-app://localhost/index.html", {}), shell::NewWindowResponse::deny);
  EXPECT_EQ(launcher_new_window_handler("https://example.org/", {shell::Size{400, 300}}),
            shell::NewWindowResponse::deny);
}

TEST(Notify, ShowsTitleAndBody) {
  fake::App app;
  notify(app, "Download complete", "Your Halvix file is ready.");
  EXPECT_THAT(app.log->entries, ElementsAre("notify:Download complete|Your Halvix file is ready."));
}

TEST(Notify, AFailureToShowIsDropped) {
  fake::App app;
  app.fail("notify", "no notification daemon");
  notify(app, "Download failed", "Try again from your institution window.");
  EXPECT_THAT(app.log->entries, ElementsAre("notify:Download failed|Try again from your institution window."));
  EXPECT_THAT(app.pending_tasks, IsEmpty());
}

}  // namespace
