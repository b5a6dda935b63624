// Start-up and assembly: the order in which the application is assembled, what a failed run reports, the
// set-up hook's steps and failures, second launches, and the context thread.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "desktop_menu/menu_state.h"
#include "fake_shell.h"
#include "main/commands.h"
#include "main/link.h"
#include "main/startup.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* k_uuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Records the assembly calls in order; run answers with `outcome`.
class RecordingBuilder : public shell::ApplicationBuilder {
 public:
  // A reference to a vector owned by the test, which must outlive the builder; run_program keeps
  // the builder only inside its own call.
  std::vector<std::string>& calls;
  std::expected<int, std::string> outcome;
  // May be null; when set, run moves the context it receives into it so the test can inspect what
  // run_program passed.
  shell::AppContext* context_seen;

  RecordingBuilder(std::vector<std::string>& log, std::expected<int, std::string> result, shell::AppContext* seen)
      : calls(log), outcome(std::move(result)), context_seen(seen) {}

  // The callback is dropped; only the fact and order of the call are recorded.
  void add_single_instance(shell::SecondInstanceCallback) override { calls.push_back("single-instance"); }
  void add_desktop_links() override { calls.push_back("desktop-links"); }
  void add_notifications() override { calls.push_back("notifications"); }
  void add_updater() override { calls.push_back("updater"); }
  void set_command_handler(shell::CommandHandler) override { calls.push_back("command-handler"); }
  void set_setup_hook(shell::SetupHook) override { calls.push_back("setup-hook"); }
  void add_window_event_listener(shell::WindowEventListener) override { calls.push_back("window-events"); }
  void add_menu_event_listener(shell::MenuEventListener) override { calls.push_back("menu-events"); }
  // Logs "run" last, hands over the context when asked, and returns the preset outcome as the
  // shell's result.
  std::expected<int, std::string> run(shell::AppContext context) override {
    calls.push_back("run");
    if (context_seen != nullptr) *context_seen = std::move(context);
    return outcome;
  }

 protected:
  // Sorts each registered state by its type into one of three log entries and accepts every
  // registration by returning true.
  bool manage_erased(std::type_index type, std::shared_ptr<void>) override {
    if (type == std::type_index(typeid(Link))) {
      calls.push_back("manage:Link");
    } else if (type == std::type_index(typeid(desktop_menu::MenuState))) {
      calls.push_back("manage:MenuState");
    } else {
      calls.push_back("manage:other");
    }
    return true;
  }
};

TEST(RunProgram, AssemblesInOrderAndPassesTheExitCodeOn) {
  std::vector<std::string> calls;
  shell::AppContext context;
  // The factory is called by run_program; 0 becomes a successful run whose exit code is 0.
  int code = run_program([&] { return std::make_unique<RecordingBuilder>(calls, 0, &context); });
  EXPECT_EQ(code, 0);
  // The shipped configuration has no "updater" entry, so no update service.
  const std::vector<std::string> expected = {"manage:Link",   "manage:MenuState", "single-instance",
                                             "desktop-links", "notifications",    "command-handler", "setup-hook", "window-events", "menu-events", "run"};
  // The exact order: the two states first, then services, handlers and listeners, and run at the
  // very end.
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(context.identifier, "io.veltrano.halvix.desktop");
  EXPECT_FALSE(context.assets.empty());
  // The permission check allows "list" in the launcher but refuses it in the help window, matching
  // the refusal message in the shell test.
  ASSERT_TRUE(context.permission);
  EXPECT_TRUE(context.permission("list", "launcher", true));
  EXPECT_FALSE(context.permission("list", "desktop-help", true));
}

// Any "updater" entry among the plugin settings adds the update service, whatever its value, right
// after the notification service; no entry, no service.
TEST(Assembly, UpdateServiceFollowsAnUpdaterEntryWhateverItsValue) {
  struct Case {
    const char* what;
    nlohmann::json plugins;
    bool updater;
  };
  const Case cases[] = {
      {"no plugin settings", nlohmann::json::object(), false},
      {"settings of other plugins only", {{"shell", {{"open", true}}}, {"Updater", {}}}, false},
      {"updater entry of null", {{"updater", nullptr}}, true},
      {"updater entry of an object", {{"updater", {{"endpoints", {"https://updates.example/"}}}}}, true},
      {"updater entry of false", {{"updater", false}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(update_service_wanted(c.plugins), c.updater);
    std::vector<std::string> calls;
    RecordingBuilder builder(calls, 0, nullptr);
    // Assembly is checked without run, so the expected list stops at "menu-events".
    assemble_application(builder, c.plugins);
    std::vector<std::string> expected = {"manage:Link",     "manage:MenuState", "single-instance", "desktop-links",
                                         "notifications",   "command-handler",  "setup-hook",      "window-events",
                                         "menu-events"};
    // Index 5 is just after "notifications" and before "command-handler".
    if (c.updater) expected.insert(expected.begin() + 5, "updater");
    EXPECT_EQ(calls, expected);
  }
}

TEST(RunProgram, RunFailureIsReportedWithExitCode101) {
  std::vector<std::string> calls;
  // Stderr is captured so the exact report text can be compared.
  testing::internal::CaptureStderr();
  int code = run_program([&] {
    return std::make_unique<RecordingBuilder>(calls, std::unexpected(std::string("cannot open display :5")), nullptr);
  });
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  // The shell's error text is kept after a fixed prefix and one newline.
  EXPECT_EQ(err, "could not start Halvix Desktop: cannot open display :5\n");
}

TEST(RunProgram, ExitCodeOfTheShellIsKept) {
  std::vector<std::string> calls;
  // A non-zero code from the shell is returned as it is, not replaced by 101.
  EXPECT_EQ(run_program([&] { return std::make_unique<RecordingBuilder>(calls, 1, nullptr); }), 1);
}

// A fake application with a private data directory and the state that `main` registers.
class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's in place, so pattern holds the created directory's name afterwards.
    char pattern[] = "/tmp/halvix-startup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    // The data directory is not created here; write_institutions creates it only when a test needs
    // a file.
    app.data_dir = m_root / "io.veltrano.halvix.desktop";
    // The Link state is registered up front, so tests can read its pending link after set-up.
    app.manage(std::make_shared<Link>());
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(m_root, ignored);
  }
  void write_institutions(const std::string& text) {
    fs::create_directories(app.data_dir);
    // Binary mode keeps the bytes exact, so read_institutions can prove the file was left
    // untouched.
    std::ofstream(app.data_dir / "institutions.json", std::ios::binary) << text;
  }
  std::string read_institutions() {
    std::ifstream in(app.data_dir / "institutions.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::vector<std::string>& log() const { return app.log->entries; }

  fake::App app;
  fs::path m_root;
};

TEST_F(Setup, BrokenStoreStillOpensTheLauncherAndKeepsTheFile) {
  const std::string broken = "{\"institutions\": [";
  write_institutions(broken);
  auto done = setup_application(app);
  ASSERT_TRUE(done) << done.error();
  // The store's failure is kept as an error state rather than failing set-up.
  auto state = app.state<StoreState>();
  ASSERT_NE(state, nullptr);
  ASSERT_FALSE(*state);
  EXPECT_FALSE(state->error().empty());
  EXPECT_NE(app.window("launcher"), nullptr);
  EXPECT_TRUE(app.open_urls_listener);
  // The broken file is kept byte for byte, not rewritten.
  EXPECT_EQ(read_institutions(), broken);
  // Without a store there is no list to follow.
  EXPECT_TRUE(app.file_watches.empty());
}

TEST_F(Setup, LoadedStoreBecomesTheStoreState) {
  // With no institutions file at all, the store state still holds a loaded store.
  auto done = setup_application(app);
  ASSERT_TRUE(done) << done.error();
  auto state = app.state<StoreState>();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(*state);
}

// The list is followed once the launcher window is there; a file that cannot be watched leaves the program
// as it was without the watch.
TEST_F(Setup, TheListIsFollowedAfterTheLauncherIsBuiltUnlessItCannotBe) {
  const std::string watch = "watch_file:" + (app.data_dir / "institutions.json").string();
  for (const bool watchable : {true, false}) {
    SCOPED_TRACE(watchable ? "watchable" : "not watchable");
    // A fresh app per case, so a failure set in one case cannot reach the other.
    fake::App fresh;
    fresh.data_dir = app.data_dir;
    // The fake fails the step named "watch_file" with this message when it is reached.
    if (!watchable) fresh.fail("watch_file", "no more watches");
    auto done = setup_application(fresh);
    ASSERT_TRUE(done) << done.error();
    const auto& log = fresh.log->entries;
    const auto built = std::ranges::find(log, "build:launcher");
    const auto watched = std::ranges::find(log, watch);
    // The watch is logged in both cases, so it is still attempted when it fails.
    ASSERT_NE(watched, log.end());
    EXPECT_LT(built, watched);
    // A failed watch leaves no watch behind and set-up still succeeds.
    EXPECT_EQ(fresh.file_watches.size(), watchable ? 1u : 0u);
  }
}

TEST_F(Setup, LauncherFailureStopsSetUpBeforeLinksAreHeard) {
  app.fail("build:launcher", "the window could not be built");
  // A pending launch link, to show that the link steps never run after the failure.
  app.launch_url_list = std::vector<std::string>{std::string("halvix://open/") + k_uuid};
  auto done = setup_application(app);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "the window could not be built");
  // The store was registered before the failing step; the link steps never ran.
  EXPECT_NE(app.state<StoreState>(), nullptr);
  EXPECT_FALSE(app.open_urls_listener);
  // Link's slot is empty, so the launch link never reached it.
  EXPECT_FALSE(app.state<Link>()->take());
}

TEST_F(Setup, MenuBarIsInstalledBeforeTheLauncherAndEitherFailureEndsSetUp) {
  struct Case {
    const char* failing;
    std::vector<std::string> attempted;  // the log up to the failure
  };
  const Case cases[] = {
      // No window may exist when the menu bar cannot be installed.
      {"install_menu", {"install_menu"}},
      {"build:launcher", {"install_menu", "set_windows_menu:Window", "set_help_menu:Help", "build:launcher"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    fake::App fresh;
    fresh.data_dir = m_root / "io.veltrano.halvix.desktop";
    fresh.manage(std::make_shared<Link>());
    fresh.launch_url_list = std::vector<std::string>{std::string("halvix://open/") + k_uuid};
    fresh.fail(c.failing, "the shell said no");
    auto done = setup_application(fresh);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "the shell said no");
    // The whole log is compared, so nothing runs after the failing step.
    EXPECT_EQ(fresh.log->entries, c.attempted);
    EXPECT_FALSE(fresh.open_urls_listener);
    EXPECT_FALSE(fresh.state<Link>()->take());
  }
}

TEST_F(Setup, LaunchLinkReachesLinkAfterTheLauncherExists) {
  app.launch_url_list = std::vector<std::string>{std::string("halvix://open/") + k_uuid};
  auto done = setup_application(app);
  ASSERT_TRUE(done) << done.error();
  auto build = std::find(log().begin(), log().end(), "build:launcher");
  auto event = std::find_if(log().begin(), log().end(),
                            [](const std::string& entry) { return entry.starts_with("emit:launcher:desktop-link"); });
  ASSERT_NE(build, log().end());
  ASSERT_NE(event, log().end());
  // The event comes after the launcher is built, so the window exists to receive it.
  EXPECT_LT(build, event);
  auto pending = app.state<Link>()->take();
  ASSERT_TRUE(pending);
  // The pending link holds the UUID from the launch address, in lowercase hyphenated form.
  EXPECT_EQ(pending->to_string(), k_uuid);
}

TEST_F(Setup, NoLaunchLinksLeavesTheSlotEmpty) {
  ASSERT_TRUE(setup_application(app));
  EXPECT_FALSE(app.state<Link>()->take());
  // Without launch links, no event of any kind is sent.
  EXPECT_EQ(std::count_if(log().begin(), log().end(), [](const std::string& e) { return e.starts_with("emit:"); }), 0);
}

TEST_F(Setup, DataDirectoryFailureStopsSetUp) {
  // The fake's path service fails when told to through a data directory it cannot give: the real shell's
  // failure surfaces the same way, as the hook's error, with no window built.
  class NoPaths : public fake::App {
    // The data-directory lookup always fails, so set-up cannot find where the institutions file
    // lives.
    std::expected<fs::path, std::string> local_data_dir() const override {
      return std::unexpected(std::string("the user's data directory is unknown"));
    }
  } no_paths;
  auto done = setup_application(no_paths);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "the user's data directory is unknown");
  // Nothing is logged, so set-up stops before the menu bar or any window.
  EXPECT_TRUE(no_paths.log->entries.empty());
}

TEST_F(Setup, SecondInstanceRaisesOrRebuildsTheLauncherAndIgnoresArguments) {
  // No launcher: a new one is built.
  on_second_instance(app, {"halvix://open/" + std::string(k_uuid)}, "/tmp");
  EXPECT_EQ(log(), std::vector<std::string>{"build:launcher"});
  // The second launch's link does not reach the Link slot.
  EXPECT_FALSE(app.state<Link>()->take());
  // A minimized launcher is restored, shown and focused, in that order.
  app.window("launcher")->minimized = true;
  app.log->entries.clear();
  on_second_instance(app, {}, "");
  EXPECT_EQ(log(), (std::vector<std::string>{"launcher:unminimize", "launcher:show", "launcher:set_focus"}));
  EXPECT_FALSE(app.window("launcher")->minimized);
  // A failure is dropped.
  app.fail("launcher:unminimize", "no");
  // The failure must not escape on_second_instance; nothing else is checked.
  on_second_instance(app, {}, "");
}

// The context thread.
TEST(ContextThread, RunsWithTheRequestedStack) {
  std::size_t stack = 0;
  auto ran = run_on_thread_with_stack(k_context_stack_size, [&] {
    pthread_attr_t attributes;
    // pthread_getattr_np is a GNU extension, so this test relies on glibc.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attributes), 0);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  });
  ASSERT_TRUE(ran) << ran.error();
  // At least 8 MiB, since the system may round the requested size up.
  EXPECT_GE(stack, std::size_t{8 * 1024 * 1024});
}

TEST(ContextThread, FailuresComeBackAsText) {
  testing::internal::CaptureStderr();
  // The thrown exception comes back as the error text and is also written to stderr.
  auto thrown = run_on_thread_with_stack(k_context_stack_size, [] { throw std::runtime_error("no context"); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "no context");
  EXPECT_NE(err.find("no context"), std::string::npos);

  // A size no thread can have, to make thread creation itself fail.
  auto impossible = run_on_thread_with_stack(std::numeric_limits<std::size_t>::max() / 2, [] {});
  ASSERT_FALSE(impossible);
  // Only the fixed start of the message is checked; the cause that follows is the system's.
  EXPECT_TRUE(impossible.error().starts_with("unable to create thread with 8MiB stack: ")) << impossible.error();
}

}  // namespace
