// The command dispatcher: which names it takes, the order of its checks, `list`, and the decoding of
// arguments before any body runs.
#include "main/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop_menu/menu_state.h"
#include "fake_shell.h"
#include "main/startup.h"
#include "main/institution_commands.h"
#include "main/link.h"
#include "temp_dir.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr std::string_view k_id = "0b1c2d3e-4f50-4617-8899-aabbccddeeff";
const std::string k_load_failure = "expected value at line 1 column 1";
const std::string k_launcher_only_text(k_launcher_only);

// A fake application with the shared state that set-up registers: a store (loaded from a temporary
// directory, or failed with a message) and an empty desktop-link slot.
class Commands : public testing::Test {
 protected:
  void use_store(std::string_view institutions_json) {
    m_tmp.write("institutions.json", institutions_json);
    auto loaded = store_detail::load(m_tmp.path(), m_tmp / "no-managed.json");
    ASSERT_TRUE(loaded) << loaded.error();
    m_app.manage(std::make_shared<StoreState>(std::shared_ptr<Store>(std::move(*loaded))));
  }
  void use_failed_store() { m_app.manage(std::make_shared<StoreState>(std::unexpected(k_load_failure))); }
  void use_link() { m_app.manage(std::make_shared<Link>()); }

  // Dispatches and runs any task it started, so every command has answered when this returns.
  std::vector<fake::Reply::Sent> call(std::string command, std::string label,
                                      shell::Json arguments = shell::Json::object()) {
    auto [invocation, reply] = fake::invocation(std::move(command), std::move(label), std::move(arguments));
    m_taken = dispatch_command(m_app, invocation);
    m_app.run_tasks();
    return reply->sent;
  }

  test_support::TempDir m_tmp;
  fake::App m_app;
  bool m_taken = false;
};

MATCHER_P(Failure, message, "") { return !arg.ok && arg.text == message; }
MATCHER_P(Success, json, "") { return arg.ok && arg.text == json; }

TEST_F(Commands, TakesExactlyTheSixNames) {
  use_failed_store();
  use_link();
  for (const char* name : {"list", "save", "connect", "remove", "take_link", "take_menu_actions"}) {
    const auto sent = call(name, "launcher", {{"id", k_id}, {"address", "https://example.org"}});
    EXPECT_TRUE(m_taken) << name;
    EXPECT_EQ(sent.size(), 1u) << name;
  }
}

TEST_F(Commands, DeclinesEveryOtherName) {
  use_failed_store();
  use_link();
  const char* variants[] = {
      "List",         "LIST",       "take-link", "take_Link",         "takelink",  "list ",
      " list",        "lists",      "lis",       "take_menu_action",  "take_menu_actions_", "",
      "save\n",     "connect()", "plugin:event|listen", "open_window",
  };
  for (const char* name : variants) {
    const auto sent = call(name, "launcher", {{"id", k_id}});
    EXPECT_FALSE(m_taken) << '"' << name << '"';
    EXPECT_THAT(sent, IsEmpty()) << '"' << name << '"';
  }
  // A name with an embedded NUL byte is not "list" either.
  const auto sent = call(std::string("list\0", 5), "launcher");
  EXPECT_FALSE(m_taken);
  EXPECT_THAT(sent, IsEmpty());
}

TEST_F(Commands, CallerCheckComesBeforeTheStoreCheck) {
  use_failed_store();
  use_link();
  const shell::Json arguments = {{"id", k_id}, {"address", "https://example.org"}};
  for (const char* label : {"institution-0b1c2d3e-4f50-4617-8899-aabbccddeeff", "desktop-help", "Launcher", ""}) {
    for (const char* name : {"list", "save", "connect", "remove", "take_link", "take_menu_actions"}) {
      EXPECT_THAT(call(name, label, arguments), ElementsAre(Failure(k_launcher_only_text)))
          << name << " from \"" << label << '"';
    }
  }
}

TEST_F(Commands, FailedStoreAnswersTheFourStoreCommandsWithItsMessage) {
  use_failed_store();
  use_link();
  const shell::Json arguments = {{"id", k_id}, {"address", "https://example.org"}};
  for (const char* name : {"list", "save", "connect", "remove"}) {
    EXPECT_THAT(call(name, "launcher", arguments), ElementsAre(Failure(k_load_failure))) << name;
  }
  // The commands that do not use the store work whether it loaded or not.
  EXPECT_THAT(call("take_link", "launcher"), ElementsAre(Success("null")));
  m_app.manage(make_menu_state());
  EXPECT_THAT(call("take_menu_actions", "launcher"), ElementsAre(Success("[]")));
}

TEST_F(Commands, StoreCommandsReachTheirBodiesAfterTheirChecks) {
  use_store(R"({"institutions":[],"last":null})");
  use_link();
  // Answers that need no network: the bodies themselves are tested with the institution commands.
  const shell::Json arguments = {{"id", k_id}, {"address", "https://example.org"}};
  EXPECT_THAT(call("save", "launcher", arguments), ElementsAre(Failure(std::string(k_cannot_edit))));
  EXPECT_THAT(call("connect", "launcher", arguments), ElementsAre(Failure(std::string(k_not_found))));
  EXPECT_THAT(call("remove", "launcher", arguments), ElementsAre(Success("null")));
}

TEST_F(Commands, ListAnswersTheSnapshot) {
  use_store(R"({"institutions":[)"
            R"({"id":"0b1c2d3e-4f50-4617-8899-aabbccddeeff","server":"https://b.example.org/","name":"Beta",)"
            R"("accent":"#426b97","logo":null,"managed":false},)"
            R"({"id":"11111111-2222-4333-8444-555555555555","server":"https://a.example.org/","name":"Alpha",)"
            R"("accent":"#5a89bd","logo":null,"managed":false}],)"
            R"("last":"11111111-2222-4333-8444-555555555555"})");
  auto state = m_app.state<StoreState>();
  auto snapshot = (**state)->snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->institutions.size(), 2u);

  const auto sent = call("list", "launcher");
  EXPECT_TRUE(m_taken);
  ASSERT_THAT(sent, ElementsAre(Success(to_json(*snapshot))));
  const auto reply = nlohmann::json::parse(sent[0].text);
  EXPECT_EQ(reply["institutions"][0]["name"], "Beta");
  EXPECT_EQ(reply["institutions"][1]["name"], "Alpha");
  EXPECT_EQ(reply["last"], "11111111-2222-4333-8444-555555555555");
}

TEST_F(Commands, ListOfAnEmptyStore) {
  use_store(R"({"institutions":[],"last":null})");
  EXPECT_THAT(call("list", "launcher"), ElementsAre(Success(R"({"institutions":[],"last":null})")));
}

TEST_F(Commands, IdArgumentsAreDecodedBeforeAnyCheck) {
  use_store(R"({"institutions":[],"last":null})");
  struct Case {
    const char* what;
    shell::Json arguments;
  };
  const Case cases[] = {
      {"missing", shell::Json::object()},
      {"null", {{"id", nullptr}}},
      {"a number", {{"id", 42}}},
      {"an empty string", {{"id", ""}}},
      {"a word", {{"id", "institution"}}},
      {"a UUID with a digit missing", {{"id", "0b1c2d3e-4f50-4617-8899-aabbccddeef"}}},
      {"an object", {{"id", {{"id", k_id}}}}},
  };
  for (const char* name : {"remove", "connect"}) {
    for (const Case& c : cases) {
      auto [invocation, reply] = fake::invocation(name, "desktop-help", c.arguments);
      auto expected = shell::decode_uuid(invocation, "id");
      ASSERT_FALSE(expected) << c.what;
      // From a window that the caller check would refuse: the decoding error wins, so the body never ran.
      EXPECT_THAT(call(name, "desktop-help", c.arguments), ElementsAre(Failure(expected.error())))
          << name << " with " << c.what;
    }
  }
}

TEST_F(Commands, SaveDecodesItsAddressAndOptionalId) {
  // The address is listed already, so an added one is refused before any request; an edited id that
  // is not listed cannot be edited. Either answer shows how the id was decoded.
  use_store(R"({"institutions":[{"id":"11111111-2222-4333-8444-555555555555","server":"https://example.org/",)"
            R"("name":"Example","accent":"#426b97","logo":null,"managed":false}],"last":null})");
  const std::string listed(kAlreadyListed);
  EXPECT_THAT(call("save", "launcher", {{"address", "https://example.org"}, {"id", nullptr}}),
              ElementsAre(Failure(listed)));
  EXPECT_THAT(call("save", "launcher", {{"address", "https://example.org"}}), ElementsAre(Failure(listed)));
  EXPECT_THAT(call("save", "launcher", {{"address", "https://example.org"}, {"id", k_id}}),
              ElementsAre(Failure(std::string(k_cannot_edit))));
  EXPECT_THAT(call("save", "launcher", {{"id", k_id}}),
              ElementsAre(Failure("command save is missing required argument address")));
  EXPECT_THAT(call("save", "launcher", {{"address", 7}}),
              ElementsAre(Failure("invalid argument address for command save: expected a string")));
  EXPECT_THAT(call("save", "launcher", {{"address", "https://example.org"}, {"id", "nope"}}),
              ElementsAre(Failure("invalid argument id for command save: expected a UUID string or null")));
}

// The commands that change the list may wait for another copy's change, and no window may stop answering
// meanwhile: they run on the worker runtime.
TEST_F(Commands, CommandsThatChangeTheListAnswerFromTheirTask) {
  use_store(R"({"institutions":[],"last":null})");
  for (const char* name : {"save", "connect", "remove"}) {
    auto [invocation, reply] = fake::invocation(name, "launcher", {{"id", k_id}, {"address", "https://e.org"}});
    EXPECT_TRUE(dispatch_command(m_app, invocation)) << name;
    EXPECT_THAT(reply->sent, IsEmpty()) << name << " answered before its task ran";
    ASSERT_EQ(m_app.pending_tasks.size(), 1u);
    m_app.run_tasks();
    EXPECT_EQ(reply->sent.size(), 1u) << name;
  }
}

TEST_F(Commands, MainThreadCommandsAnswerAtOnce) {
  use_store(R"({"institutions":[],"last":null})");
  use_link();
  for (const char* name : {"list", "take_link", "take_menu_actions"}) {
    auto [invocation, reply] = fake::invocation(name, "launcher", {{"id", k_id}});
    EXPECT_TRUE(dispatch_command(m_app, invocation));
    EXPECT_EQ(reply->sent.size(), 1u) << name;
    EXPECT_THAT(m_app.pending_tasks, IsEmpty()) << name;
  }
}

TEST_F(Commands, UnregisteredStateIsTheShellsDecodingError) {
  for (const char* name : {"list", "remove", "connect", "take_link"}) {
    const auto sent = call(name, "launcher", {{"id", k_id}});
    ASSERT_EQ(sent.size(), 1u) << name;
    EXPECT_FALSE(sent[0].ok) << name;
    EXPECT_THAT(sent[0].text, testing::StartsWith("application state is not registered: ")) << name;
  }
}

TEST_F(Commands, TakeLinkHandsOverThePendingIdOnce) {
  use_failed_store();
  use_link();
  m_app.state<Link>()->put(*protocol::Uuid::parse("0B1C2D3E4F5046178899AABBCCDDEEFF"));
  EXPECT_THAT(call("take_link", "launcher"), ElementsAre(Success("\"" + std::string(k_id) + "\"")));
  EXPECT_THAT(call("take_link", "launcher"), ElementsAre(Success("null")));
}

TEST_F(Commands, TakeLinkFromAnotherWindowLeavesTheIdWaiting) {
  use_link();
  m_app.state<Link>()->put(*protocol::Uuid::parse(k_id));
  EXPECT_THAT(call("take_link", "desktop-help"), ElementsAre(Failure(k_launcher_only_text)));
  EXPECT_THAT(call("take_link", "launcher"), ElementsAre(Success("\"" + std::string(k_id) + "\"")));
}

}  // namespace
