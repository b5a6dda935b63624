// save, connect and remove on the fake shell, a real store in a temporary directory and a stand-in for
// the server verification: the order of checks, the duplicate and edit rules, what is written, and that
// windows move only after the file was written.
#include "main/institution_commands.h"

#include <gmock/gmock.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "main/institution_window.h"
#include "main/store.h"
#include "protocol/address.h"
#include "temp_dir.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;
using testing::HasSubstr;
using Json = nlohmann::json;

// k_hidden shares the managed institution's server, so the managed entry hides it from listings;
// k_unknown is in neither file.
const protocol::Uuid k_alpha = *protocol::Uuid::parse("aaaaaaaa-1111-4111-8111-111111111111");
const protocol::Uuid k_beta = *protocol::Uuid::parse("bbbbbbbb-2222-4222-8222-222222222222");
const protocol::Uuid k_hidden = *protocol::Uuid::parse("cccccccc-3333-4333-8333-333333333333");
const protocol::Uuid k_managed = *protocol::Uuid::parse("dddddddd-4444-4444-8444-444444444444");
const protocol::Uuid k_unknown = *protocol::Uuid::parse("eeeeeeee-5555-4555-8555-555555555555");
// A std::string copy, so it compares directly with the error() strings the commands return.
const std::string k_launcher_only_text(k_launcher_only);

std::string label(const protocol::Uuid& id) { return institution_label(id); }
// The fake shell's note that the program let go of the institution's browser data store.
std::string released(const protocol::Uuid& id) {
  // The fake's note spells the id without hyphens, so they are removed here to match it.
  std::string digits = id.to_string();
  std::erase(digits, '-');
  return "release_data_store:" + digits;
}

// One entry of the user's file. Every entry gets the same accent, no logo and managed false, so
// only the id, server and name tell them apart.
std::string user_entry(const protocol::Uuid& id, const std::string& server, const std::string& name) {
  return R"({"id":")" + id.to_string() + R"(","server":")" + server + R"(","name":")" + name +
         R"(","accent":"#426b97","logo":null,"managed":false})";
}

// The user's file: alpha and beta, and an entry hidden by the IT-managed institution (same server).
const std::string k_user_file = R"({"institutions":[)" + user_entry(k_alpha, "https://alpha.example/", "Alpha") + "," +
                                user_entry(k_beta, "https://beta.example/", "Beta") + "," +
                                user_entry(k_hidden, "https://managed.example/", "Old copy") +
                                R"(],"last":null})";
const std::string k_managed_file =
    R"({"institutions":[{"id":")" + k_managed.to_string() + R"(","name":"IT","server":"https://managed.example"}]})";

// A fake shell that also notes what the institutions file held whenever a window was built or a
// window request was posted, so a test sees which came first.
class App : public fake::App {
 public:
  std::filesystem::path file;
  std::vector<std::string> file_at_window_change;

  // The file is noted before the fake acts, so each record shows what was on disk when the window
  // change was asked for.
  std::expected<shell::WindowPtr, std::string> build_window(shell::WindowSpec spec) override {
    note();
    return fake::App::build_window(std::move(spec));
  }
  // Requests handed to the main thread are noted too: closing an old window goes through a posted
  // task, which only runs on run_tasks.
  std::expected<void, std::string> post_to_main_thread(std::function<void()> task) override {
    note();
    return fake::App::post_to_main_thread(std::move(task));
  }

 private:
  // Reads the whole file as bytes; a file that cannot be opened gives an empty record.
  void note() {
    std::ifstream in(file, std::ios::binary);
    file_at_window_change.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

struct VerifyCall {
  std::string server;
  protocol::Uuid id;
  bool managed;
};

class InstitutionCommands : public testing::Test {
 protected:
  // The store is loaded from the two files just written. m_state holds that same store as a
  // successful StoreState. The launcher window is added because the commands answer only the
  // launcher.
  void SetUp() override {
    m_tmp.write("data/institutions.json", k_user_file);
    m_tmp.write("managed.json", k_managed_file);
    auto loaded = store_detail::load(m_tmp / "data", m_tmp / "managed.json");
    ASSERT_TRUE(loaded) << loaded.error();
    m_store = std::shared_ptr<Store>(std::move(*loaded));
    m_state = m_store;
    m_app.file = m_tmp / "data" / "institutions.json";
    m_app.add_window("launcher");
  }

  // The stand-in verification: records the call and answers with a fresh profile named after the
  // server, unless `m_verify_failure` is set. `m_during_verify` runs while the "network" is waited on.
  ServerVerifier verifier() {
    return [this](const url::Url& server, const protocol::Uuid& id,
                  bool managed) -> std::expected<protocol::Verified, std::string> {
      m_verify_calls.push_back({server.href(), id, managed});
      if (m_during_verify) m_during_verify();
      if (m_verify_failure) return std::unexpected(*m_verify_failure);
      protocol::Verified verified{
          .fresh_profile = {.id = id, .server = server, .name = "Fresh " + server.host(), .accent = "#123456",
                            .logo = std::nullopt, .managed = managed},
          .login_url = *url::Url::parse(server.href() + "sign-in"),
          .sso_urls = {*url::Url::parse("https://sso.example.org/")},
      };
      return verified;
    };
  }

  std::expected<Saved, std::string> save(std::string_view address, std::optional<protocol::Uuid> id,
                                         std::string_view caller = "launcher") {
    return ::save(m_app, caller, m_state, address, id, verifier());
  }
  std::expected<void, std::string> connect(const protocol::Uuid& id, std::string_view caller = "launcher") {
    return ::connect(m_app, caller, m_state, id, verifier());
  }
  std::expected<void, std::string> remove(const protocol::Uuid& id, std::string_view caller = "launcher") {
    return ::remove(m_app, caller, m_state, id);
  }

  // The raw text, so a test can compare it byte for byte with k_user_file and show that no write
  // happened.
  std::string file() const { return *m_tmp.read("data/institutions.json"); }
  Json file_json() const { return Json::parse(file()); }
  std::vector<std::string> file_ids() const {
    std::vector<std::string> ids;
    const Json json = file_json();
    for (const auto& entry : json["institutions"]) ids.push_back(entry["id"]);
    return ids;
  }
  // Makes every later write of the store fail: its directory becomes a plain file.
  void break_writes() {
    // With "data" now a plain file, writing institutions.json inside it cannot succeed.
    std::filesystem::remove_all(m_tmp / "data");
    m_tmp.write("data", "not a directory");
  }

  test_support::TempDir m_tmp;
  App m_app;
  std::shared_ptr<Store> m_store;
  StoreState m_state;
  std::vector<VerifyCall> m_verify_calls;
  std::optional<std::string> m_verify_failure;
  std::function<void()> m_during_verify;
};

// The caller is checked before the store. "desktop-help", "Launcher" (which differs only in case)
// and "" all get k_launcher_only, whether the store loaded or not. Only the launcher sees a
// store's load error, and it gets that error text unchanged. Nothing is verified, written or
// logged in any of these calls.
TEST_F(InstitutionCommands, CallerThenStoreAreCheckedFirst) {
  const StoreState failed = std::unexpected(std::string("expected value at line 1 column 1"));
  for (const StoreState* state : {static_cast<const StoreState*>(&m_state), &failed}) {
    for (const char* caller : {"desktop-help", "Launcher", ""}) {
      SCOPED_TRACE(caller);
      EXPECT_EQ(::save(m_app, caller, *state, "https://new.example", std::nullopt, verifier()).error(),
                k_launcher_only_text);
      EXPECT_EQ(::connect(m_app, caller, *state, k_alpha, verifier()).error(), k_launcher_only_text);
      EXPECT_EQ(::remove(m_app, caller, *state, k_alpha).error(), k_launcher_only_text);
    }
  }
  EXPECT_EQ(::save(m_app, "launcher", failed, "https://new.example", std::nullopt, verifier()).error(),
            failed.error());
  EXPECT_EQ(::connect(m_app, "launcher", failed, k_alpha, verifier()).error(), failed.error());
  EXPECT_EQ(::remove(m_app, "launcher", failed, k_alpha).error(), failed.error());
  EXPECT_THAT(m_verify_calls, IsEmpty());
  EXPECT_EQ(file(), k_user_file);
  EXPECT_THAT(m_app.log->entries, IsEmpty());
}

TEST_F(InstitutionCommands, AddingVerifiesWritesAndThenOpens) {
  auto saved = save("  HTTPS://New.Example  ", std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(saved->open_error);
  EXPECT_NE(saved->id, k_alpha);
  // The high four bits of byte 6 hold the UUID version.
  EXPECT_EQ(saved->id.bytes[6] >> 4, 4) << "a version-4 id";

  ASSERT_EQ(m_verify_calls.size(), 1u);
  EXPECT_EQ(m_verify_calls[0].server, "https://new.example/");
  EXPECT_EQ(m_verify_calls[0].id, saved->id);
  EXPECT_FALSE(m_verify_calls[0].managed);

  EXPECT_THAT(file_ids(), ElementsAre(k_alpha.to_string(), k_beta.to_string(), k_hidden.to_string(),
                                      saved->id.to_string()));
  EXPECT_EQ(file_json()["last"], saved->id.to_string());
  // One build and one with_native, and the one noted file already holds the new id, so the window
  // came after the write.
  EXPECT_THAT(m_app.log->entries, ElementsAre("build:" + label(saved->id), label(saved->id) + ":with_native"));
  ASSERT_EQ(m_app.file_at_window_change.size(), 1u);
  EXPECT_THAT(m_app.file_at_window_change[0], HasSubstr(saved->id.to_string())) << "opened before the write";
  EXPECT_EQ(m_app.window(label(saved->id))->spec().url, "https://new.example/sign-in");
}

TEST_F(InstitutionCommands, DuplicatesAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* address;
    std::optional<protocol::Uuid> id;
    std::string message;
  };
  const std::string listed(kAlreadyListed);
  const std::string cannot_edit(k_cannot_edit);
  // Addresses are compared after case, spaces and a trailing slash are normalised. The managed
  // server counts as listed even though its user entry is hidden. Editing alpha to beta's or the
  // managed server's address is also a duplicate. An edit of a managed, hidden or unknown id gets
  // cannot_edit even with a fresh address. An http address fails the address rules first, even
  // together with a managed id. The verifier is never called.
  const Case cases[] = {
      {"https://alpha.example/", std::nullopt, listed},
      {"HTTPS://ALPHA.example", std::nullopt, listed},
      {"  https://alpha.example  ", std::nullopt, listed},
      {"https://managed.example", std::nullopt, listed},
      {"https://beta.example", k_alpha, listed},
      {"https://managed.example/", k_alpha, listed},
      {"https://alpha.example", k_managed, cannot_edit},
      {"https://fresh.example", k_managed, cannot_edit},
      {"https://fresh.example", k_hidden, cannot_edit},
      {"https://fresh.example", k_unknown, cannot_edit},
      // The address rules speak before the list is even looked at.
      {"http://alpha.example", std::nullopt, protocol::server("http://alpha.example").error()},
      {"http://alpha.example", k_managed, protocol::server("http://alpha.example").error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto saved = save(c.address, c.id);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), c.message);
  }
  EXPECT_THAT(m_verify_calls, IsEmpty());
  EXPECT_EQ(file(), k_user_file);
  EXPECT_THAT(m_app.log->entries, IsEmpty());
}

// The same address in another case keeps the id and is verified under k_alpha. Because alpha's
// window is already open, after run_tasks the only window operation is set_focus.
TEST_F(InstitutionCommands, EditWithTheSameAddressKeepsTheIdAndOnlyFocusesItsWindow) {
  m_app.add_window(label(k_alpha));
  auto saved = save("https://ALPHA.example", k_alpha);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, k_alpha);
  EXPECT_FALSE(saved->open_error);
  ASSERT_EQ(m_verify_calls.size(), 1u);
  EXPECT_EQ(m_verify_calls[0].id, k_alpha);
  // Moved to the end, refreshed, and named by `last`.
  EXPECT_THAT(file_ids(), ElementsAre(k_beta.to_string(), k_hidden.to_string(), k_alpha.to_string()));
  EXPECT_EQ(file_json()["institutions"][2]["name"], "Fresh alpha.example");
  EXPECT_EQ(file_json()["last"], k_alpha.to_string());
  m_app.run_tasks();
  EXPECT_THAT(m_app.log->entries, ElementsAre(label(k_alpha) + ":set_focus"));
}

// A new address takes a new id, and the old entry leaves the file.
TEST_F(InstitutionCommands, EditWithANewAddressMovesToANewIdAndWindow) {
  m_app.add_window(label(k_alpha));
  auto saved = save("https://moved.example", k_alpha);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_NE(saved->id, k_alpha);
  EXPECT_THAT(file_ids(), ElementsAre(k_beta.to_string(), k_hidden.to_string(), saved->id.to_string()));
  EXPECT_EQ(file_json()["last"], saved->id.to_string());
  // Both window changes saw the new list on disk; the old window goes when the loop takes the request.
  ASSERT_EQ(m_app.file_at_window_change.size(), 2u);
  for (const auto& seen : m_app.file_at_window_change) EXPECT_THAT(seen, Not(HasSubstr(k_alpha.to_string())));
  // The old id's browser session is let go of; its window goes when the loop takes the request.
  m_app.run_tasks();
  EXPECT_THAT(m_app.log->entries, ElementsAre(released(k_alpha), "build:" + label(saved->id),
                                              label(saved->id) + ":with_native", label(k_alpha) + ":destroy"));
}

// The failed build's text comes back in open_error. The save still succeeds: the file's last and
// the store both hold beta, and to_json carries the open_error field.
TEST_F(InstitutionCommands, AWindowThatFailsToOpenDoesNotUndoTheSave) {
  m_app.fail("build:" + label(k_beta), "the display went away");
  auto saved = save("https://beta.example", k_beta);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->id, k_beta);
  EXPECT_EQ(saved->open_error, "the display went away");
  EXPECT_EQ(to_json(*saved), R"({"id":")" + k_beta.to_string() + R"(","open_error":"the display went away"})");
  EXPECT_EQ(file_json()["last"], k_beta.to_string());
  auto listed = m_store->snapshot();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(find_profile_by_id(listed->institutions, k_beta));
}

// A failed verification returns its message as it is and leaves the file unchanged.
TEST_F(InstitutionCommands, SaveFailuresLeaveFileAndWindowsAlone) {
  m_app.add_window(label(k_alpha));
  m_verify_failure = "Could not establish a secure connection. Check the address, network, and HTTPS certificate.";
  EXPECT_EQ(save("https://moved.example", k_alpha).error(), *m_verify_failure);
  EXPECT_EQ(file(), k_user_file);

  // The re-checks under the lock are binding: the list changed while the server was being asked.
  m_verify_failure.reset();
  // Removing alpha while it is being verified makes the edit fail with kProfileChanged.
  m_during_verify = [&] { ASSERT_TRUE(m_store->remove(k_alpha)); };
  EXPECT_EQ(save("https://moved.example", k_alpha).error(), kProfileChanged);
  // Listing race.example under k_unknown during verification makes adding that address fail with
  // kAlreadyListed, though it was free when the command began.
  m_during_verify = [&] {
    ASSERT_TRUE(m_store->change([](Profiles& profiles) -> std::expected<void, std::string> {
      profiles.institutions.push_back(
          {.id = k_unknown, .server = *url::Url::parse("https://race.example/"), .name = "Race", .accent = "#000000",
           .logo = std::nullopt, .managed = false});
      return {};
    }));
  };
  EXPECT_EQ(save("https://race.example", std::nullopt).error(), kAlreadyListed);

  // A failed write touches no window: the old one stays and no new one is built.
  m_during_verify = nullptr;
  // The verification succeeds but the write fails. The error is not empty, and even after
  // run_tasks no window was touched.
  break_writes();
  auto saved = save("https://elsewhere.example", k_beta);
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  m_app.run_tasks();
  EXPECT_THAT(m_app.log->entries, IsEmpty());
}

// An open window needs no verification: it is unminimized, shown and focused, last is written, and
// the entry is not refreshed.
TEST_F(InstitutionCommands, ConnectToAnOpenWindowBringsItForwardWithoutARequest) {
  auto window = m_app.add_window(label(k_beta));
  window->minimized = true;
  ASSERT_TRUE(connect(k_beta));
  EXPECT_THAT(m_verify_calls, IsEmpty());
  EXPECT_THAT(m_app.log->entries,
              ElementsAre(label(k_beta) + ":unminimize", label(k_beta) + ":show", label(k_beta) + ":set_focus"));
  EXPECT_EQ(file_json()["last"], k_beta.to_string());
  EXPECT_EQ(file_json()["institutions"][1]["name"], "Beta") << "not refreshed";
}

// A failing show stops the sequence before set_focus, its text is the reply, and the file stays
// byte for byte as it was.
TEST_F(InstitutionCommands, ConnectStopsAtTheFirstWindowOperationThatFails) {
  m_app.add_window(label(k_beta));
  m_app.fail(label(k_beta) + ":show", "the window is gone");
  EXPECT_EQ(connect(k_beta).error(), "the window is gone");
  EXPECT_THAT(m_app.log->entries, ElementsAre(label(k_beta) + ":unminimize", label(k_beta) + ":show"));
  EXPECT_EQ(file(), k_user_file) << "last is not recorded";

  // Brought forward, but `last` could not be written: the write's message is the reply.
  m_app.log->failures.clear();
  // The window steps now succeed, but the write of last fails, and the connect fails with it.
  break_writes();
  auto connected = connect(k_beta);
  ASSERT_FALSE(connected);
  EXPECT_FALSE(connected.error().empty());
}

// With no window open, connect verifies and refreshes alpha in its own place; an edit through save
// moves the entry to the end instead. The one window change saw the refreshed name already on
// disk.
TEST_F(InstitutionCommands, ConnectVerifiesRefreshesInPlaceAndOpens) {
  ASSERT_TRUE(connect(k_alpha));
  ASSERT_EQ(m_verify_calls.size(), 1u);
  EXPECT_EQ(m_verify_calls[0].server, "https://alpha.example/");
  EXPECT_FALSE(m_verify_calls[0].managed);
  EXPECT_THAT(file_ids(), ElementsAre(k_alpha.to_string(), k_beta.to_string(), k_hidden.to_string()));
  EXPECT_EQ(file_json()["institutions"][0]["name"], "Fresh alpha.example");
  EXPECT_EQ(file_json()["last"], k_alpha.to_string());
  EXPECT_THAT(m_app.log->entries, ElementsAre("build:" + label(k_alpha), label(k_alpha) + ":with_native"));
  ASSERT_EQ(m_app.file_at_window_change.size(), 1u);
  EXPECT_THAT(m_app.file_at_window_change[0], HasSubstr("Fresh alpha.example"));
}

// A managed institution is verified with managed true, but only last is written. The window title
// uses the fresh profile's name, while the store keeps "IT".
TEST_F(InstitutionCommands, ConnectToAManagedInstitutionRecordsOnlyLast) {
  ASSERT_TRUE(connect(k_managed));
  ASSERT_EQ(m_verify_calls.size(), 1u);
  EXPECT_EQ(m_verify_calls[0].server, "https://managed.example/");
  EXPECT_TRUE(m_verify_calls[0].managed);
  EXPECT_THAT(file_ids(), ElementsAre(k_alpha.to_string(), k_beta.to_string(), k_hidden.to_string()));
  EXPECT_EQ(file_json()["last"], k_managed.to_string());
  EXPECT_EQ(m_app.window(label(k_managed))->spec().title, "Fresh managed.example \u00B7 Halvix");
  // The list keeps the IT-managed record as it was loaded.
  auto listed = m_store->snapshot();
  ASSERT_TRUE(listed);
  EXPECT_EQ(find_profile_by_id(listed->institutions, k_managed)->name, "IT");
}

// Unknown and hidden ids both fail as not found, before any verification.
TEST_F(InstitutionCommands, ConnectFailures) {
  EXPECT_EQ(connect(k_unknown).error(), k_not_found);
  EXPECT_EQ(connect(k_hidden).error(), k_not_found) << "a hidden entry is not in the snapshot";
  EXPECT_THAT(m_verify_calls, IsEmpty());

  m_verify_failure = "The server response was too large.";
  EXPECT_EQ(connect(k_alpha).error(), *m_verify_failure);
  m_verify_failure.reset();
  m_during_verify = [&] { ASSERT_TRUE(m_store->remove(k_alpha)); };
  // Removal during verification gives kInstitutionRemoved, and no window is touched in any of
  // these failures.
  EXPECT_EQ(connect(k_alpha).error(), kInstitutionRemoved);
  EXPECT_THAT(m_app.log->entries, IsEmpty());

  // The window's failure is the reply, though the refreshed profile and `last` stay recorded.
  m_during_verify = nullptr;
  // When the build fails, the refreshed profile and last are still written, but no window is left
  // under beta's label.
  m_app.fail("build:" + label(k_beta), "cannot open a window");
  EXPECT_EQ(connect(k_beta).error(), "cannot open a window");
  EXPECT_EQ(file_json()["last"], k_beta.to_string());
  EXPECT_EQ(m_app.window(label(k_beta)), nullptr);
}

// The program's own verification (no stand-in) hears when the application is ending: save and connect
// then give up without waiting on the network, and change neither the file nor a window.
TEST_F(InstitutionCommands, ProgramsVerificationIsGivenUpOnceTheApplicationEnds) {
  // Stop is requested before the calls. ::save and ::connect are called without a verifier, so the
  // program's own verification runs and has to notice it.
  m_app.ending_source.request_stop();
  const std::string before = file();
  // Nothing listens on port 9 of this machine, so a verification that went ahead would fail differently.
  EXPECT_EQ(::save(m_app, "launcher", m_state, "https://127.0.0.1:9", std::nullopt).error(), protocol::kConnectionInterrupted);
  // Neither call writes the file or touches a window.
  EXPECT_EQ(::connect(m_app, "launcher", m_state, k_alpha).error(), protocol::kConnectionInterrupted);
  EXPECT_EQ(file(), before);
  EXPECT_THAT(m_app.log->entries, IsEmpty());
}

// Connecting beta first makes beta last and opens its window. The removal then sets last to null,
// and the one noted change already lacks beta. After run_tasks, beta's data store is released and
// its window destroyed, in that order.
TEST_F(InstitutionCommands, RemoveWritesFirstAndThenClosesTheWindow) {
  ASSERT_TRUE(connect(k_beta));  // `last` is beta now, and its window is open
  m_app.log->entries.clear();
  m_app.file_at_window_change.clear();

  ASSERT_TRUE(remove(k_beta));
  EXPECT_THAT(file_ids(), ElementsAre(k_alpha.to_string(), k_hidden.to_string()));
  EXPECT_TRUE(file_json()["last"].is_null());
  ASSERT_EQ(m_app.file_at_window_change.size(), 1u);
  EXPECT_THAT(m_app.file_at_window_change[0], Not(HasSubstr(k_beta.to_string())));
  m_app.run_tasks();
  EXPECT_THAT(m_app.log->entries, ElementsAre(released(k_beta), label(k_beta) + ":destroy"));
}

TEST_F(InstitutionCommands, RemoveOfAnUnlistedIdStillRewritesTheFile) {
  const auto file_path = m_tmp / "data" / "institutions.json";
  struct stat before {};
  ASSERT_EQ(::stat(file_path.c_str(), &before), 0);
  ASSERT_TRUE(remove(k_unknown));
  struct stat after {};
  ASSERT_EQ(::stat(file_path.c_str(), &after), 0);
  // Comparing inode numbers tells a rewrite from an untouched file, although the contents are the
  // same.
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's name";
  EXPECT_THAT(file_ids(), ElementsAre(k_alpha.to_string(), k_beta.to_string(), k_hidden.to_string()));
}

// A managed id is refused with k_managed_by_it and the file is left as it was.
TEST_F(InstitutionCommands, RemoveRefusesManagedAndKeepsEverythingOnFailure) {
  m_app.add_window(label(k_managed));
  m_app.add_window(label(k_alpha));
  EXPECT_EQ(remove(k_managed).error(), k_managed_by_it);
  EXPECT_EQ(file(), k_user_file);

  // After a failed write the store reports an error rather than a list, and even after run_tasks
  // no window was touched.
  break_writes();
  auto removed = remove(k_alpha);
  ASSERT_FALSE(removed);
  EXPECT_FALSE(removed.error().empty());
  m_app.run_tasks();
  EXPECT_THAT(m_app.log->entries, IsEmpty()) << "no window was touched";
  // The listing shows what is on disk, and there is no list there now: it says so rather than show one.
  auto listed = m_store->snapshot();
  EXPECT_FALSE(listed);
}

TEST_F(InstitutionCommands, DispatchedRemoveAnswersNull) {
  // The dispatch path reads its state from what the app manages, so a copy of m_state, sharing the
  // same store, is handed over first.
  m_app.manage(std::make_shared<StoreState>(m_state));
  auto [invocation, reply] = fake::invocation("remove", "launcher", {{"id", k_alpha.to_string()}});
  ASSERT_TRUE(dispatch_command(m_app, invocation));
  m_app.run_tasks();
  ASSERT_EQ(reply->sent.size(), 1u);
  EXPECT_TRUE(reply->sent[0].ok);
  EXPECT_EQ(reply->sent[0].text, "null");
  // A refused removal answers ok false with the refusal text; a successful one answers the text
  // "null". Each reply arrives only after run_tasks.
  auto [managed, refused] = fake::invocation("remove", "launcher", {{"id", k_managed.to_string()}});
  ASSERT_TRUE(dispatch_command(m_app, managed));
  m_app.run_tasks();
  ASSERT_EQ(refused->sent.size(), 1u);
  EXPECT_FALSE(refused->sent[0].ok);
  EXPECT_EQ(refused->sent[0].text, k_managed_by_it);
}

}  // namespace
