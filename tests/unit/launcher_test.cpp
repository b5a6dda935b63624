// The launcher window: built once with its settings, otherwise brought back in a fixed order; its pages
// stay on the application's own origin; notifications never report failure to their callers.
#include "main/launcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "fake_shell.h"
#include "main/store.h"
#include "temp_dir.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

TEST(Launcher, BuildsTheWindowWhenThereIsNone) {
  fake::App app;
  // launcher returns either the window or the shell's error text.
  auto window = launcher(app);
  ASSERT_TRUE(window) << window.error();
  EXPECT_THAT(app.log->entries, ElementsAre("build:launcher"));

  auto built = app.window("launcher");
  ASSERT_NE(built, nullptr);
  // The returned handle points at the same window the app holds.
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
  // Even the launcher's own page is denied as a new window.
  EXPECT_EQ(spec.on_new_window("halvix-app://localhost/index.html", {}), shell::NewWindowResponse::deny);
  // Everything else stays at the shell's defaults.
  EXPECT_FALSE(spec.on_download);
  EXPECT_EQ(spec.initialization_script, "");
  EXPECT_FALSE(spec.title_bar_style);
  EXPECT_FALSE(spec.data_store_id);
}

TEST(Launcher, BuildFailureIsTheShellsError) {
  fake::App app;
  // The named operation fails with this text, and launcher passes it on unchanged.
  app.fail("build:launcher", "the display went away");
  auto window = launcher(app);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "the display went away");
}

TEST(Launcher, BringsBackAnExistingWindowWithoutRebuildingIt) {
  fake::App app;
  auto existing = app.add_window("launcher");
  // The window starts minimized and hidden, so each of the three operations has something to undo.
  existing->minimized = true;
  existing->visible = false;
  auto window = launcher(app);
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(window->get(), existing.get());
  // The order is unminimize, then show, then focus.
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
  // The attempted list ends with the failing operation itself; nothing after it is tried.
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

// Only the label "launcher" counts. Other windows, institution ones included, do not stop the
// launcher from being built.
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
  // Allowed only when the scheme is halvix-app in any case and the host is exactly lowercase
  // localhost; a port such as 8080, a path, a query or a fragment do not matter. Hosts that merely
  // start with localhost, a missing authority, other schemes and relative or unparseable text are
  // refused.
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
  // Refused whatever the URL or the requested size.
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
  // The failure is dropped: the attempt is logged and no further task is queued.
  app.fail("notify", "no notification daemon");
  notify(app, "Download failed", "Try again from your institution window.");
  EXPECT_THAT(app.log->entries, ElementsAre("notify:Download failed|Try again from your institution window."));
  EXPECT_THAT(app.pending_tasks, IsEmpty());
}

// Two copies of the program on one data folder: this one follows the file, the other is a second store
// loaded from the same folder, as another login's copy of the program has.
class FollowingTheList : public testing::Test {
 protected:
  // Both stores load the same folder, so each sees the other's writes only through the file.
  void SetUp() override {
    app.add_window("launcher");
    auto mine = Store::load(dir.path());
    ASSERT_TRUE(mine) << mine.error();
    store = std::move(*mine);
    auto theirs = Store::load(dir.path());
    ASSERT_TRUE(theirs) << theirs.error();
    other = std::move(*theirs);
    // follow_institutions_file must register exactly one file watch, which told() then fires by
    // hand.
    auto followed = follow_institutions_file(app, store);
    ASSERT_TRUE(followed) << followed.error();
    ASSERT_EQ(app.file_watches.size(), 1u);
  }

  static Store::Mutation adding(int n) {
    return [n](Profiles& profiles) -> std::expected<void, std::string> {
      // 36 characters for the id plus the terminating null.
      char id[37];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", n);
      profiles.institutions.push_back(protocol::Profile{.id = *protocol::Uuid::parse(id),
                                                        .server = *url::Url::parse("https://s" + std::to_string(n) + ".example/"),
                                                        .name = "Institution " + std::to_string(n),
                                                        .accent = "#123456",
                                                        .logo = std::nullopt,
                                                        .managed = false});
      return {};
    };
  }
  static Store::Mutation removing_all() {
    return [](Profiles& profiles) -> std::expected<void, std::string> {
      profiles.institutions.clear();
      return {};
    };
  }

  // The shell reports a change of the file and the work it started has run: how many times the page was
  // told since the last look.
  long told() {
    // Fires the watch callback as the shell would, then runs the tasks it queued, and counts the
    // institutions-changed events sent to the launcher since the last call.
    app.file_watches.front().second(app);
    app.run_tasks();
    const long count = std::ranges::count(app.log->entries, std::string("emit:launcher:institutions-changed:null"));
    app.log->entries.clear();
    return count;
  }

  test_support::TempDir dir;
  fake::App app;
  std::shared_ptr<Store> store;
  std::shared_ptr<Store> other;
};

TEST_F(FollowingTheList, ThePageHearsOfEveryOtherCopysChangeAndOfNoneOfItsOwn) {
  EXPECT_EQ(app.file_watches.front().first, dir.path() / "institutions.json");
  struct Step {
    const char* what;
    std::function<void()> change;
    long told;
  };
  // A save by this copy is not reported to its own page, even on top of the other copy's data. A
  // save by the other copy is reported once, and a repeated report with nothing new is not. A
  // broken or deleted file is reported.
  const Step steps[] = {
      {"this copy saves", [&] { ASSERT_TRUE(store->change(adding(1))); }, 0},
      {"the other copy saves", [&] { ASSERT_TRUE(other->change(adding(2))); }, 1},
      {"the shell reports it again", [] {}, 0},
      {"this copy saves on what the other wrote", [&] { ASSERT_TRUE(store->change(adding(3))); }, 0},
      {"the other copy removes everything", [&] { ASSERT_TRUE(other->change(removing_all())); }, 1},
      {"this copy saves again", [&] { ASSERT_TRUE(store->change(adding(4))); }, 0},
      // The page's listing then says what is wrong with the file.
      {"the file is no list any more", [&] { dir.write("institutions.json", "{\"institutions\": ["); }, 1},
      {"the file is gone", [&] { std::filesystem::remove(dir / "institutions.json"); }, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(told(), step.told);
  }
}

// Changes reported one after another before the look at the file has begun are all in what it reads.
TEST_F(FollowingTheList, ChangesReportedTogetherAreLookedAtOnce) {
  ASSERT_TRUE(other->change(adding(1)));
  // Both reports come before any task runs; the second finds the look already queued and adds no
  // second one.
  app.file_watches.front().second(app);
  ASSERT_TRUE(other->change(adding(2)));
  app.file_watches.front().second(app);
  EXPECT_EQ(app.pending_tasks.size(), 1u);
  // One event, and the store then lists both additions.
  EXPECT_EQ(told(), 1);
  auto listed = store->snapshot();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->institutions.size(), 2u);
}

TEST(FollowInstitutionsFile, AFileThatCannotBeWatchedIsTheShellsError) {
  test_support::TempDir dir;
  auto store = Store::load(dir.path());
  ASSERT_TRUE(store) << store.error();
  fake::App app;
  // The watch fails with this text, which follow_institutions_file returns as its error.
  app.fail("watch_file", "no more watches");
  auto followed = follow_institutions_file(app, std::move(*store));
  ASSERT_FALSE(followed);
  EXPECT_EQ(followed.error(), "no more watches");
}

}  // namespace
