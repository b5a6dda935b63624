// The queue of launcher actions: the JSON form of each action, queuing with `request` and `message`, the
// launcher's raise and event after each one, and handing the queue over with `take_menu_actions`.
#include "desktop_menu/menu_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_shell.h"
#include "main/startup.h"
#include "main/commands.h"

namespace {

using desktop_menu::LauncherAction;
using desktop_menu::MenuState;
using testing::ElementsAre;
using testing::IsEmpty;

const std::string k_event_entry = "emit:launcher:desktop-menu-action:null";

// A fake application with MenuState registered, as start-up leaves it.
class Queue : public testing::Test {
 protected:
  void SetUp() override { app.manage(state); }

  // take_menu_actions from `label`, as JSON text or the failure message.
  std::expected<std::string, std::string> take(std::string_view label = "launcher") {
    auto taken = desktop_menu::take_menu_actions(label, *state);
    if (!taken) return std::unexpected(taken.error());
    return desktop_menu::to_json(*taken);
  }
  const std::vector<std::string>& log() const { return app.log->entries; }
  void poison_queue() {
    auto thrown = state->with_pending_actions([](std::vector<LauncherAction>&) { throw std::runtime_error("boom"); });
    ASSERT_FALSE(thrown);
  }

  fake::App app;
  std::shared_ptr<MenuState> state = make_menu_state();
};

TEST(LauncherActionJson, EachVariantHasItsCompactForm) {
  struct Case {
    LauncherAction action;
    std::string json;
  };
  const Case cases[] = {
      {LauncherAction::Add{}, R"({"kind":"add"})"},
      {LauncherAction::Switch{}, R"({"kind":"switch"})"},
      {LauncherAction::Manage{}, R"({"kind":"manage"})"},
      {LauncherAction::Message{"Desktop updates", "An update check is already running."},
       R"({"kind":"message","title":"Desktop updates","message":"An update check is already running."})"},
      // Quotation marks, backslashes and line breaks are escaped; other characters pass unchanged.
      {LauncherAction::Message{"Say \"hi\"", "C:\\path\nnext\tline \u2019\u2192"},
       "{\"kind\":\"message\",\"title\":\"Say \\\"hi\\\"\",\"message\":\"C:\\\\path\\nnext\\tline \u2019\u2192\"}"},
      {LauncherAction::Message{"", ""}, R"({"kind":"message","title":"","message":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_menu::to_json({c.action}), "[" + c.json + "]");
  }
  EXPECT_EQ(desktop_menu::to_json({}), "[]");
}

TEST(LauncherActionJson, MessageTextsSurviveTheRoundTripUnchanged) {
  const std::string title = "a \"quoted\" \\ title\r\n";
  const std::string text = std::string("line one\nline two\x01 \u2318 </script>");
  auto parsed = nlohmann::json::parse(desktop_menu::to_json({LauncherAction::Message{title, text}}));
  EXPECT_EQ(parsed[0]["title"], title);
  EXPECT_EQ(parsed[0]["message"], text);
}

TEST(LauncherActionJson, TextThatIsNotUtf8StillGivesAReply) {
  // A message may carry a text from outside (a version text of the update feed). Had the writer thrown,
  // the page would have lost the whole queue it had just taken.
  const std::string json =
      desktop_menu::to_json({LauncherAction::Add{}, LauncherAction::Message{"Update installed", "version \xff\xfe."}});
  auto parsed = nlohmann::json::parse(json);
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["kind"], "add");
  EXPECT_EQ(parsed[1]["kind"], "message");
}

TEST_F(Queue, EmptyQueueGivesAnEmptyList) { EXPECT_EQ(take(), "[]"); }

TEST_F(Queue, TakeHandsOverEverythingOldestFirstAndEmptiesTheQueue) {
  desktop_menu::request(app, LauncherAction::Add{});
  desktop_menu::request(app, LauncherAction::Switch{});
  desktop_menu::message(app, "Could not open help", "Try opening Desktop Documentation again from the Help menu.");
  desktop_menu::request(app, LauncherAction::Switch{});
  EXPECT_EQ(take(), R"([{"kind":"add"},{"kind":"switch"},)"
                    R"({"kind":"message","title":"Could not open help",)"
                    R"("message":"Try opening Desktop Documentation again from the Help menu."},)"
                    R"({"kind":"switch"}])");
  EXPECT_EQ(take(), "[]");
}

TEST_F(Queue, EveryRequestRaisesTheLauncherThenSendsItsOwnEvent) {
  desktop_menu::request(app, LauncherAction::Manage{});
  // There was no launcher: it is built, and only then told.
  EXPECT_THAT(log(), ElementsAre("build:launcher", k_event_entry));
  app.log->entries.clear();
  app.window("launcher")->minimized = true;
  desktop_menu::request(app, LauncherAction::Add{});
  desktop_menu::request(app, LauncherAction::Switch{});
  EXPECT_THAT(log(), ElementsAre("launcher:unminimize", "launcher:show", "launcher:set_focus", k_event_entry,
                                 "launcher:unminimize", "launcher:show", "launcher:set_focus", k_event_entry));
  EXPECT_FALSE(app.window("launcher")->minimized);
  // The page takes everything on the first event; the takes for the other events find nothing.
  EXPECT_EQ(take(), R"([{"kind":"manage"},{"kind":"add"},{"kind":"switch"}])");
  EXPECT_EQ(take(), "[]");
  EXPECT_EQ(take(), "[]");
}

TEST_F(Queue, ActionWaitsWhenTheLauncherCannotBeBroughtUp) {
  struct Case {
    const char* failing;  // the launcher operation that fails
    bool launcher_exists;
  };
  const Case cases[] = {{"build:launcher", false},
                        {"launcher:unminimize", true},
                        {"launcher:show", true},
                        {"launcher:set_focus", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    fake::App fresh;
    auto menu = make_menu_state();
    fresh.manage(menu);
    if (c.launcher_exists) fresh.add_window("launcher");
    fresh.fail(c.failing, "the window system said no");
    desktop_menu::request(fresh, LauncherAction::Add{});
    // Nobody could hear an event, so none is sent; the action stays for the page's next take.
    EXPECT_THAT(fresh.log->entries, testing::Not(testing::Contains(k_event_entry)));
    auto taken = desktop_menu::take_menu_actions("launcher", *menu);
    ASSERT_TRUE(taken);
    EXPECT_EQ(desktop_menu::to_json(*taken), R"([{"kind":"add"}])");
  }
}

TEST_F(Queue, FailedEventSendKeepsTheAction) {
  app.fail("emit:launcher:desktop-menu-action", "nobody listens");
  desktop_menu::request(app, LauncherAction::Switch{});
  EXPECT_EQ(take(), R"([{"kind":"switch"}])");
}

TEST_F(Queue, OnlyTheLauncherMayTakeAndOthersLeaveTheQueueAlone) {
  desktop_menu::request(app, LauncherAction::Add{});
  for (const char* label : {"desktop-help", "institution-0b1c2d3e-4f50-4617-8899-aabbccddeeff", "Launcher",
                            "launcher ", ""}) {
    EXPECT_EQ(take(label), std::unexpected(std::string(k_launcher_only))) << '"' << label << '"';
  }
  EXPECT_EQ(take(), R"([{"kind":"add"}])");
}

TEST_F(Queue, PoisonedQueueFailsEveryTakeAndDiscardsNewActions) {
  desktop_menu::request(app, LauncherAction::Add{});
  poison_queue();
  const std::string poisoned(desktop_menu::k_poisoned_lock);
  EXPECT_EQ(take(), std::unexpected(poisoned));
  app.log->entries.clear();
  desktop_menu::request(app, LauncherAction::Switch{});
  // The action is gone, but the launcher still comes up and hears the event.
  EXPECT_THAT(log(), ElementsAre("launcher:unminimize", "launcher:show", "launcher:set_focus", k_event_entry));
  EXPECT_EQ(take(), std::unexpected(poisoned));
  // The other window's check still comes first.
  EXPECT_EQ(take("desktop-help"), std::unexpected(std::string(k_launcher_only)));
  // The zoom steps have a lock of their own, which the queue's failure does not touch.
  auto zoomed = state->with_zoom_levels([](desktop_menu::ZoomLevels& levels) { return levels["launcher"] = 3; });
  EXPECT_EQ(zoomed, 3);
}

// The state holds the queue and the program's way to the launcher: without it a request can do nothing,
// and it does nothing rather than fail.
TEST_F(Queue, RequestWithoutRegisteredStateDoesNothing) {
  fake::App bare;
  desktop_menu::request(bare, LauncherAction::Add{});
  EXPECT_THAT(bare.log->entries, IsEmpty());
}

// The command as the page calls it, through the dispatcher.
TEST_F(Queue, DispatcherAnswersTheQueueAsAJsonArray) {
  desktop_menu::message(app, "Desktop updates", "You\u2019re using the latest available version.");
  auto [from_help, help_reply] = fake::invocation("take_menu_actions", "desktop-help");
  ASSERT_TRUE(dispatch_command(app, from_help));
  ASSERT_EQ(help_reply->sent.size(), 1u);
  EXPECT_FALSE(help_reply->sent[0].ok);
  EXPECT_EQ(help_reply->sent[0].text, k_launcher_only);

  auto [call, reply] = fake::invocation("take_menu_actions", "launcher");
  ASSERT_TRUE(dispatch_command(app, call));
  ASSERT_EQ(reply->sent.size(), 1u);
  EXPECT_TRUE(reply->sent[0].ok);
  EXPECT_EQ(reply->sent[0].text,
            "[{\"kind\":\"message\",\"title\":\"Desktop updates\",\"message\":\"You\u2019re using the latest "
            "available version.\"}]");
  EXPECT_THAT(app.pending_tasks, IsEmpty());
}

TEST(QueueDispatch, UnregisteredStateIsTheShellsDecodingError) {
  fake::App app;
  auto [call, reply] = fake::invocation("take_menu_actions", "launcher");
  ASSERT_TRUE(dispatch_command(app, call));
  ASSERT_EQ(reply->sent.size(), 1u);
  EXPECT_FALSE(reply->sent[0].ok);
  EXPECT_THAT(reply->sent[0].text, testing::StartsWith("application state is not registered: "));
}

}  // namespace
