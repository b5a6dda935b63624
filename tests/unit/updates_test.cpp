// Update checks: the report of every outcome in each mode, the one-at-a-time flag, and this build's
// answer without an update feed.
#include "desktop_menu/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "desktop_menu/menu_state.h"
#include "fake_shell.h"
#include "main/startup.h"

namespace {

using desktop_menu::CheckMode;
using testing::ElementsAre;
using testing::IsEmpty;

// What the scripted service does at each step.
enum class Step { obtain_fails, check_fails, no_update, install_fails, installs, throws };

class ScriptedUpdate : public desktop_menu::Update {
 public:
  ScriptedUpdate(std::string version, Step step, std::vector<std::string>& calls)
      : m_version(std::move(version)), m_step(step), m_calls(calls) {}
  std::string version() const override { return m_version; }
  std::expected<void, std::string> download_and_install(desktop_menu::DownloadProgress on_progress,
                                                        desktop_menu::DownloadFinished on_finished) override {
    m_calls.push_back("install");
    // The callbacks must be safe to call even though nothing watches them.
    on_progress(512, 1024);
    on_progress(512, std::nullopt);
    on_finished();
    if (m_step == Step::install_fails) return std::unexpected(std::string("signature mismatch"));
    return {};
  }

 private:
  std::string m_version;
  Step m_step;
  std::vector<std::string>& m_calls;
};

class ScriptedUpdater : public desktop_menu::Updater {
 public:
  ScriptedUpdater(std::string version, Step step, std::vector<std::string>& calls)
      : m_version(std::move(version)), m_step(step), m_calls(calls) {}
  std::expected<std::unique_ptr<desktop_menu::Update>, std::string> check() override {
    m_calls.push_back("check");
    if (m_step == Step::check_fails) return std::unexpected(std::string("feed unreachable"));
    if (m_step == Step::throws) throw std::runtime_error("malformed feed");
    if (m_step == Step::no_update) return nullptr;
    return std::make_unique<ScriptedUpdate>(m_version, m_step, m_calls);
  }

 private:
  std::string m_version;
  Step m_step;
  std::vector<std::string>& m_calls;
};

class ScriptedService : public desktop_menu::UpdateService {
 public:
  explicit ScriptedService(Step step, std::string version = "0.2.0") : step(step), version(std::move(version)) {}
  std::expected<std::unique_ptr<desktop_menu::Updater>, std::string> updater(shell::App&) override {
    calls.push_back("updater");
    if (step == Step::obtain_fails) return std::unexpected(std::string("no usable update configuration"));
    return std::make_unique<ScriptedUpdater>(version, step, calls);
  }
  Step step;
  std::string version;
  std::vector<std::string> calls;
};

// Records, at every event and notification, whether a check was still marked as running.
class WatchingApp : public fake::App {
 public:
  std::vector<bool> running_at_report;

  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const shell::Json& payload) override {
    note();
    return fake::App::emit_to(label, event, payload);
  }
  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    note();
    return fake::App::show_notification(title, body);
  }

 private:
  void note() {
    if (auto menu = state<desktop_menu::MenuState>()) running_at_report.push_back(menu->update_check_running.load());
  }
};

class Updates : public testing::Test {
 protected:
  void SetUp() override {
    app.manage(state);
    app.add_window("launcher");
    app.updater = true;
  }
  std::string queued() {
    auto taken = desktop_menu::take_menu_actions("launcher", *state);
    return taken ? desktop_menu::to_json(*taken) : taken.error();
  }
  std::vector<std::string> notifications() const {
    std::vector<std::string> shown;
    for (const auto& entry : app.log->entries) {
      if (entry.starts_with("notify:")) shown.push_back(entry);
    }
    return shown;
  }

  WatchingApp app;
  std::shared_ptr<desktop_menu::MenuState> state = make_menu_state();
};

std::string message_json(std::string_view title, std::string_view text) {
  return desktop_menu::to_json({desktop_menu::LauncherAction::Message{std::string(title), std::string(text)}});
}

const std::string k_failed = message_json("Desktop updates", desktop_menu::k_update_failed);
const std::string k_latest = message_json("Desktop updates", "You\u2019re using the latest available version.");
const std::string k_installed = message_json("Update installed", "Restart Halvix Desktop to use version 0.2.0.");
const std::string k_notified = "notify:Halvix Desktop updated|Restart the app to use the new version.";

TEST_F(Updates, EachOutcomeIsReportedAsItsModeSays) {
  struct Case {
    Step step;
    std::vector<std::string> calls;  // the service's steps that ran
    std::string interactive;         // queued after an interactive check
    bool background_notifies;        // whether a background check shows the notification
  };
  const Case cases[] = {
      {Step::obtain_fails, {"updater"}, k_failed, false},
      {Step::check_fails, {"updater", "check"}, k_failed, false},
      {Step::throws, {"updater", "check"}, k_failed, false},
      {Step::no_update, {"updater", "check"}, k_latest, false},
      {Step::install_fails, {"updater", "check", "install"}, k_failed, false},
      {Step::installs, {"updater", "check", "install"}, k_installed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    for (CheckMode mode : {CheckMode::interactive, CheckMode::background}) {
      SCOPED_TRACE(mode == CheckMode::interactive ? "interactive" : "background");
      app.log->entries.clear();
      app.running_at_report.clear();
      auto service = std::make_shared<ScriptedService>(c.step);
      desktop_menu::check_updates(app, mode, service);
      // The check runs as a task of its own; nothing has happened yet.
      EXPECT_TRUE(state->update_check_running);
      EXPECT_THAT(service->calls, IsEmpty());
      app.run_tasks();
      EXPECT_EQ(service->calls, c.calls);
      EXPECT_FALSE(state->update_check_running);
      const bool interactive = mode == CheckMode::interactive;
      EXPECT_EQ(queued(), interactive ? c.interactive : "[]");
      const bool notify = !interactive && c.background_notifies;
      EXPECT_EQ(notifications(), notify ? std::vector<std::string>{k_notified} : std::vector<std::string>{});
      // Every report found the flag already cleared, so a user told "try again" can do so at once.
      EXPECT_THAT(app.running_at_report, testing::Each(false));
    }
  }
}

TEST_F(Updates, InstalledVersionTextIsQuotedAsTheServiceGaveIt) {
  desktop_menu::check_updates(app, CheckMode::interactive,
                              std::make_shared<ScriptedService>(Step::installs, "1.0.0-beta.2+build \"7\""));
  app.run_tasks();
  EXPECT_EQ(queued(), message_json("Update installed", "Restart Halvix Desktop to use version 1.0.0-beta.2+build \"7\"."));
}

TEST_F(Updates, OnlyOneCheckRunsAtATime) {
  auto first = std::make_shared<ScriptedService>(Step::no_update);
  auto second = std::make_shared<ScriptedService>(Step::installs);
  // The start-up check is still running when the user asks, twice.
  desktop_menu::check_updates(app, CheckMode::background, first);
  desktop_menu::check_updates(app, CheckMode::interactive, second);
  desktop_menu::check_updates(app, CheckMode::interactive, second);
  // A second background check says nothing either way.
  desktop_menu::check_updates(app, CheckMode::background, second);
  ASSERT_EQ(app.pending_tasks.size(), 1u);
  EXPECT_EQ(queued(), R"([{"kind":"message","title":"Desktop updates","message":"An update check is already running."},)"
                      R"({"kind":"message","title":"Desktop updates","message":"An update check is already running."}])");
  app.run_tasks();
  EXPECT_THAT(second->calls, IsEmpty());
  EXPECT_EQ(first->calls, (std::vector<std::string>{"updater", "check"}));
  // The first check still reported its own (silent) outcome and then let the next one start.
  EXPECT_EQ(queued(), "[]");
  desktop_menu::check_updates(app, CheckMode::interactive, second);
  app.run_tasks();
  EXPECT_EQ(queued(), k_installed);
}

TEST_F(Updates, NewCheckCanStartRightAfterAFailure) {
  desktop_menu::check_updates(app, CheckMode::interactive, std::make_shared<ScriptedService>(Step::check_fails));
  app.run_tasks();
  EXPECT_EQ(queued(), k_failed);
  auto retry = std::make_shared<ScriptedService>(Step::no_update);
  desktop_menu::check_updates(app, CheckMode::interactive, retry);
  app.run_tasks();
  EXPECT_EQ(retry->calls, (std::vector<std::string>{"updater", "check"}));
  EXPECT_EQ(queued(), k_latest);
}

TEST_F(Updates, WithoutTheUpdateServiceOnlyTheUserIsTold) {
  app.updater = false;
  app.log->entries.clear();
  auto service = std::make_shared<ScriptedService>(Step::installs);
  // The start-up check leaves no trace at all.
  desktop_menu::check_updates(app, CheckMode::background, service);
  EXPECT_THAT(app.pending_tasks, IsEmpty());
  EXPECT_THAT(app.log->entries, IsEmpty());
  EXPECT_FALSE(state->update_check_running);
  // The menu's check says so every time, and starts nothing.
  const std::string no_feed = message_json(
      "Desktop updates",
      "This build has no update feed. Install a newer build from your desktop publisher when available.");
  for (int i = 0; i < 2; ++i) {
    desktop_menu::check_updates(app, CheckMode::interactive, service);
    EXPECT_THAT(app.pending_tasks, IsEmpty());
    EXPECT_FALSE(state->update_check_running);
    EXPECT_EQ(queued(), no_feed);
  }
  EXPECT_THAT(service->calls, IsEmpty());
  // The message brought the launcher to the front.
  EXPECT_THAT(app.log->entries, testing::Contains("launcher:set_focus"));
}

TEST_F(Updates, ThisBuildsServiceCannotCheck) {
  // Should a configuration ever turn the service on without giving it a feed, the check fails cleanly.
  desktop_menu::check_updates(app, CheckMode::interactive);
  app.run_tasks();
  EXPECT_EQ(queued(), k_failed);
  EXPECT_FALSE(state->update_check_running);
  desktop_menu::check_updates(app, CheckMode::background);
  app.run_tasks();
  EXPECT_EQ(queued(), "[]");
  EXPECT_THAT(notifications(), IsEmpty());
}

TEST_F(Updates, ShippedBuildWithoutUpdaterIsSilentAtStartUp) {
  // The default service together with the shipped switch: exactly what set-up does.
  app.updater = false;
  app.log->entries.clear();
  desktop_menu::check_updates(app, CheckMode::background);
  EXPECT_THAT(app.pending_tasks, IsEmpty());
  EXPECT_THAT(app.log->entries, IsEmpty());
}

}  // namespace
