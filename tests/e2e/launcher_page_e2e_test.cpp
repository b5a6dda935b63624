// End-to-end tests of the launcher page: the real page in the real launcher window of halvix-desktop-e2e,
// under Xvfb and a private D-Bus session, driven through the test probe.
//
// Two kinds of tests live here. Some run against the real core (a seeded institutions file, a broken one,
// desktop links of a real launch, events sent by the shell). The others script the core's replies: the
// page's `invoke` is a global function, so a test may put a recording stand-in in its place once the
// page's start-up has finished, and then drive the page's own controls. That reaches the replies the core
// cannot give on demand here (a save whose window failed to open, IT-managed rows, queued menu actions)
// and lets a test hold a reply back to look at the page while it waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Json;
using e2e::wait_until;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* k_id_a = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* k_id_b = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr const char* k_id_c = "9e8d7c6b-5a49-4382-a716-f5e4d3c2b1a0";
constexpr const char* k_id_d = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
// A 1 x 1 PNG, and a GIF of the same size: only the first may become a badge's picture.
constexpr const char* k_png =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
constexpr const char* k_gif = "data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
constexpr const char* k_blocked_message =
    "The web destination is outside this institution\u2019s approved sign-in addresses.";

// What the page shows, read in one go: the notices, the directory and the dialogs.
constexpr const char* k_snapshot = R"JS(
  const text = (id) => document.getElementById(id).textContent;
  const shown = (id) => !document.getElementById(id).hidden;
  return {
    banner: shown('connection-error') ? {title: text('error-title'), message: text('error-message'),
                                          retry: shown('retry')} : null,
    status: shown('desktop-status') ? {title: text('status-title'), message: text('status-message')} : null,
    count: text('count'),
    empty: shown('empty'),
    busy: document.getElementById('profiles').getAttribute('aria-busy'),
    add_disabled: document.getElementById('add').disabled,
    rows: Array.from(document.querySelectorAll('#profiles > article'), (row) => ({
      name: row.querySelector('.details strong').textContent,
      host: row.querySelector('.details small').textContent,
      recent: row.classList.contains('recent'),
      tags: Array.from(row.querySelectorAll('.tag'), (tag) => tag.textContent),
      badge: row.querySelector('.badge').textContent,
      accent: row.querySelector('.badge').style.borderLeft,
      logo: row.querySelector('.badge img') ? row.querySelector('.badge img').getAttribute('src') : null,
      buttons: Array.from(row.querySelectorAll('button'), (b) => [b.textContent, b.getAttribute('aria-label')]),
    })),
    editor: document.getElementById('editor').open,
    confirm: document.getElementById('confirm').open,
    switcher: document.getElementById('switcher').open,
    focus: document.activeElement ? document.activeElement.id : '',
  };
)JS";

// Replaces the page's `invoke` with a stand-in that records every call in `window.__calls` and answers
// from `window.__replies`: per command a list of outcomes, used in order, the last one repeating.
// {"value": v} resolves, {"error": m} rejects with the message, {"thrown": m} with an Error object,
// {"hold": true} waits until the test settles it through `window.__held[command]`, and {"core": true}
// passes the call on to the core (so that the menu's real actions still arrive).
constexpr const char* k_install_stand_in = R"JS(
  await started;
  window.__calls = [];
  window.__replies = REPLIES;
  window.__held = {};
  window.invoke = (command, args = {}) => {
    window.__calls.push([command, args]);
    const queue = window.__replies[command] || [];
    const outcome = queue.length > 1 ? queue.shift() : queue[0];
    if (!outcome) return Promise.reject('no reply scripted for ' + command);
    if (outcome.hold) return new Promise((resolve, reject) => { window.__held[command] = {resolve, reject}; });
    if (outcome.core) return window.__HALVIX__.invoke(command, args);
    if ('thrown' in outcome) return Promise.reject(new Error(outcome.thrown));
    if ('error' in outcome) return Promise.reject(outcome.error);
    return Promise.resolve(outcome.value);
  };
  clearError();
  document.getElementById('desktop-status').hidden = true;
  return true;
)JS";

Json institution(const char* id, const std::string& name, const std::string& server, Json accent = "#426b97",
                 Json logo = nullptr, bool managed = false) {
  return {{"id", id}, {"server", server}, {"name", name}, {"accent", std::move(accent)},
          {"logo", std::move(logo)}, {"managed", managed}};
}

Json profiles(Json institutions, Json last = nullptr) {
  return {{"institutions", std::move(institutions)}, {"last", std::move(last)}};
}

Json ok(Json value) { return {{"value", std::move(value)}}; }
Json fails(const std::string& message) { return {{"error", message}}; }
Json held() { return {{"hold", true}}; }
Json core() { return {{"core", true}}; }

class LauncherPage : public e2e::HostTest {
 protected:
  LauncherPage() : HostTest("halvix-page-e2e") {}

  void seed(const Json& content) { e2e::write_file(institutions_file(), content.dump()); }
  void seed_text(const std::string& content) { e2e::write_file(institutions_file(), content); }
  // Replaces the file in one step, as another copy of the program does: the page never sees half of it.
  void replace_text(const std::string& content) {
    const fs::path next = institutions_file().string() + ".next";
    e2e::write_file(next, content);
    fs::rename(next, institutions_file());
  }

  // Starts the host and waits until the page's start-up, successful or not, has run to its end.
  void start(const std::vector<std::string>& arguments = {}) {
    ASSERT_NO_FATAL_FAILURE(start_host(arguments));
    ASSERT_TRUE(page_ready("launcher", e2e::k_launcher_started)) << "the launcher page did not finish its start-up";
  }

  // Runs a function body in the launcher page and gives its value; a failure fails the test.
  Json js(const std::string& script) {
    Json answer = m_probe->eval("launcher", script);
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump() << "\n" << script;
    return answer.value("value", Json());
  }

  Json page() { return js(k_snapshot); }
  Json calls() { return js("return window.__calls;"); }

  void script_replies(const Json& replies) {
    std::string script = k_install_stand_in;
    script.replace(script.find("REPLIES"), 7, replies.dump());
    ASSERT_EQ(js(script), true);
  }

  // Waits until the page shows what `expected` says, reporting the last snapshot otherwise.
  ::testing::AssertionResult eventually(const std::function<bool(const Json&)>& expected) {
    Json last;
    bool met = wait_until([&] {
      last = page();
      return expected(last);
    }, e2e::k_step_deadline);
    if (met) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "waited " << e2e::k_step_deadline.count()
                                         << " s for the page to show what the test awaits; it shows " << last.dump(1);
  }

  // Gives the launcher window the keyboard, as a click on it would, so that key presses reach the page.
  bool focus_launcher() {
    return wait_until([&] {
      return e2e::focus_window_titled("Halvix Desktop") && m_probe->window("launcher").value("active", false);
    }, e2e::k_step_deadline);
  }

  void emit(const std::string& event) {
    Json sent = m_probe->request({{"op", "emit"}, {"label", "launcher"}, {"event", event}, {"payload", nullptr}});
    ASSERT_TRUE(sent.value("ok", false)) << sent.dump();
  }
};

Json names(const Json& snapshot) {
  Json list = Json::array();
  for (const auto& row : snapshot["rows"]) list.push_back(row["name"]);
  return list;
}

// The real core lists a seeded file: the last-used institution leads whatever its name, the rest follow
// by name, and each row carries its host with the port, its initials and its actions.
TEST_F(LauncherPage, DirectoryListsTheSavedInstitutionsLastUsedFirst) {
  seed(profiles({institution(k_id_a, "Zephyr Institute", "https://zephyr.example/"),
                 institution(k_id_b, "northbridge college of arts", "https://campus.northbridge.example:8443/"),
                 institution(k_id_c, "Aurora", "https://aurora.example/")},
                k_id_a));
  start();
  Json shown = page();
  EXPECT_EQ(names(shown), Json::array({"Zephyr Institute", "Aurora", "northbridge college of arts"}));
  EXPECT_EQ(shown["count"], "3");
  EXPECT_EQ(shown["busy"], "false");
  EXPECT_FALSE(shown["empty"].get<bool>());
  EXPECT_FALSE(shown["add_disabled"].get<bool>());

  const Json& last = shown["rows"][0];
  EXPECT_TRUE(last["recent"].get<bool>());
  EXPECT_EQ(last["tags"], Json::array({"Last used"}));
  EXPECT_EQ(last["badge"], "ZI");
  EXPECT_EQ(last["buttons"], Json::parse(R"([["Open ↗","Open Zephyr Institute"],["Edit","Edit Zephyr Institute"],
                                              ["×","Remove Zephyr Institute"]])"));
  const Json& three_words = shown["rows"][2];
  EXPECT_FALSE(three_words["recent"].get<bool>());
  EXPECT_EQ(three_words["tags"], Json::array());
  EXPECT_EQ(three_words["badge"], "NC");
  EXPECT_EQ(three_words["host"], "campus.northbridge.example:8443");
  EXPECT_EQ(shown["rows"][1]["badge"], "A");
}

TEST_F(LauncherPage, LastNamingNoListedInstitutionMarksNothing) {
  seed(profiles({institution(k_id_b, "Beta", "https://beta.example/"), institution(k_id_c, "Alpha", "https://alpha.example/")},
                k_id_a));
  start();
  Json shown = page();
  EXPECT_EQ(names(shown), Json::array({"Alpha", "Beta"}));
  for (const auto& row : shown["rows"]) {
    EXPECT_FALSE(row["recent"].get<bool>());
    EXPECT_EQ(row["tags"], Json::array());
  }
}

TEST_F(LauncherPage, EmptyDirectoryShowsTheEmptyStateAndTheSwitcherOffersTheEditor) {
  seed(profiles(Json::array()));
  start();
  Json shown = page();
  EXPECT_EQ(shown["count"], "0");
  EXPECT_TRUE(shown["empty"].get<bool>());
  EXPECT_EQ(shown["rows"].size(), 0U);

  script_replies({{"list", {ok(profiles(Json::array()))}}, {"take_menu_actions", {ok({{{"kind", "switch"}}})}}});
  emit("desktop-menu-action");
  ASSERT_TRUE(eventually([](const Json& s) { return s["switcher"] == true; }));
  Json choices = js(R"JS(return Array.from(document.querySelectorAll('#switch-options button'),
                                           (b) => [b.className, b.textContent, b.getAttribute('aria-label')]);)JS");
  EXPECT_EQ(choices, Json::parse(R"([["primary","Add your first institution","Add your first institution"]])"));
  js("document.querySelector('#switch-options button').click();");
  Json after = page();
  EXPECT_FALSE(after["switcher"].get<bool>());
  EXPECT_TRUE(after["editor"].get<bool>());
  EXPECT_EQ(js("return [editing, $('editor-title').textContent, $('address').value];"),
            Json::parse(R"([null, "Add institution", ""])"));
}

// Accents and logos arrive as whatever the server or the file said; only well-formed values show.
TEST_F(LauncherPage, BadgesUseValidAccentsAndOnlyLoadedImageLogos) {
  struct Case {
    const char* name;
    Json accent;
    Json logo;
    const char* border;  // as the browser spells the badge's left border
    Json picture;        // the badge's image source once settled, or null for the initials
  };
  const Case cases[] = {
      {"Capital", "#1A2B3C", nullptr, "4px solid rgb(26, 43, 60)", nullptr},
      {"Retired", "#176650", nullptr, "4px solid rgb(66, 107, 151)", nullptr},
      {"Short", "#abc", nullptr, "4px solid rgb(66, 107, 151)", nullptr},
      {"Bare", "1a2b3c", nullptr, "4px solid rgb(66, 107, 151)", nullptr},
      {"Missing", nullptr, nullptr, "4px solid rgb(66, 107, 151)", nullptr},
      {"Long", "#1a2b3c4", nullptr, "4px solid rgb(66, 107, 151)", nullptr},
      {"Png", "#426b97", k_png, "4px solid rgb(66, 107, 151)", k_png},
      {"Gif", "#426b97", k_gif, "4px solid rgb(66, 107, 151)", nullptr},
      {"Remote", "#426b97", "https://evil.example/logo.png", "4px solid rgb(66, 107, 151)", nullptr},
      {"Broken", "#426b97", "data:image/png;base64,AAAA", "4px solid rgb(66, 107, 151)", nullptr},
  };
  Json list = Json::array();
  const char* ids[] = {"00000000-0000-4000-8000-000000000000", "00000000-0000-4000-8000-000000000001",
                       "00000000-0000-4000-8000-000000000002", "00000000-0000-4000-8000-000000000003",
                       "00000000-0000-4000-8000-000000000004", "00000000-0000-4000-8000-000000000005",
                       "00000000-0000-4000-8000-000000000006", "00000000-0000-4000-8000-000000000007",
                       "00000000-0000-4000-8000-000000000008", "00000000-0000-4000-8000-000000000009"};
  std::size_t n = 0;
  for (const auto& c : cases) {
    Json entry = institution(ids[n++], c.name, "https://x.example/", c.accent, c.logo);
    if (c.accent.is_null()) entry.erase("accent");
    list.push_back(entry);
  }
  start();
  script_replies({{"list", {ok(profiles(list))}}});
  js("await refresh(); return true;");
  // The PNG replaces the initials once decoded; give the page that moment before reading the badges.
  ASSERT_TRUE(eventually([](const Json& s) {
    for (const auto& row : s["rows"]) {
      if (row["name"] == "Png") return !row["logo"].is_null();
    }
    return false;
  }));
  Json shown = page();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json* row = nullptr;
    for (const auto& candidate : shown["rows"]) {
      if (candidate["name"] == c.name) row = &candidate;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ((*row)["accent"], c.border);
    EXPECT_EQ((*row)["logo"], c.picture);
    if (c.picture.is_null()) {
      EXPECT_EQ((*row)["badge"], std::string(1, c.name[0]));
    }
  }
}

TEST_F(LauncherPage, ManagedRowsOfferOnlyOpening) {
  start();
  script_replies({{"list", {ok(profiles({institution(k_id_a, "State University", "https://state.example/", "#426b97",
                                                     nullptr, true),
                                         institution(k_id_b, "Own College", "https://own.example/")},
                                        k_id_a))}}});
  js("await refresh(); return true;");
  Json shown = page();
  ASSERT_EQ(shown["rows"].size(), 2U);
  EXPECT_EQ(shown["rows"][0]["tags"], Json::array({"Last used", "Managed by IT"}));
  EXPECT_EQ(shown["rows"][0]["buttons"], Json::parse(R"([["Open ↗","Open State University"]])"));
  EXPECT_EQ(shown["rows"][1]["buttons"].size(), 3U);
}

// A store that did not load makes the first list fail: nothing is listed, Add stays off, yet the editor
// still opens from the menu and its save reports the store's own message under the input.
TEST_F(LauncherPage, FailedStartReportsTheStoresMessageAndDisablesAdd) {
  seed_text(R"({"institutions": [ {"id": )");
  start();
  Json shown = page();
  const Json rejection = js("try { await window.__HALVIX__.invoke('list'); return null; } catch (m) { return m; }");
  ASSERT_TRUE(rejection.is_string());
  EXPECT_EQ(shown["banner"], Json({{"title", "Could not load institutions"}, {"message", rejection}, {"retry", false}}));
  EXPECT_TRUE(shown["add_disabled"].get<bool>());
  EXPECT_EQ(shown["busy"], "false");
  EXPECT_FALSE(shown["empty"].get<bool>());
  EXPECT_EQ(shown["rows"].size(), 0U);

  js("await performMenuActions([{kind: 'add'}]); return true;");
  ASSERT_TRUE(page()["editor"].get<bool>());
  js("$('address').value = 'https://campus.example/'; $('save').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return js("return !$('form-error').hidden && !busy;") == true; }, e2e::k_step_deadline));
  EXPECT_EQ(js("return $('form-error').textContent;"), rejection);
  EXPECT_TRUE(page()["editor"].get<bool>());
  EXPECT_EQ(js("return $('address').disabled;"), false);
  EXPECT_TRUE(page()["add_disabled"].get<bool>());
}

// The list changes on disk while the page is open, as another copy of the program (another login of the
// same user) changes it: the directory shows it as it is now, with nothing done in the page. A list that
// can no longer be read is reported as at start-up, and the rows shown stay.
TEST_F(LauncherPage, AListChangedOnDiskShowsByItselfAndOneThatCannotBeReadIsReported) {
  seed(profiles({institution(k_id_a, "Zephyr Institute", "https://zephyr.example/")}));
  start();
  ASSERT_EQ(names(page()), Json::array({"Zephyr Institute"}));

  replace_text(profiles({institution(k_id_a, "Zephyr Institute", "https://zephyr.example/"),
                         institution(k_id_b, "Aurora", "https://aurora.example/")},
                        k_id_a)
                   .dump());
  ASSERT_TRUE(eventually([](const Json& shown) {
    return names(shown) == Json::array({"Zephyr Institute", "Aurora"}) && shown["rows"][0]["recent"] == true &&
           shown["count"] == "2";
  }));
  EXPECT_TRUE(page()["banner"].is_null());

  replace_text(R"({"institutions": [ {"id": )");
  ASSERT_TRUE(eventually([](const Json& shown) { return !shown["banner"].is_null(); }));
  const Json rejection = js("try { await window.__HALVIX__.invoke('list'); return null; } catch (m) { return m; }");
  ASSERT_TRUE(rejection.is_string());
  Json shown = page();
  EXPECT_EQ(shown["banner"], Json({{"title", "Could not load institutions"}, {"message", rejection}, {"retry", false}}));
  EXPECT_EQ(names(shown), Json::array({"Zephyr Institute", "Aurora"}));
  EXPECT_FALSE(shown["add_disabled"].get<bool>());
}

// The web view's own form validation stops what is no absolute URL before the page's handler runs; what
// passes is sent trimmed, with the id of the institution being edited.
TEST_F(LauncherPage, EditorSendsTheTrimmedAddressOnlyWhenTheFieldIsValid) {
  seed(profiles({institution(k_id_a, "Campus", "https://campus.example/")}));
  start();
  script_replies({{"save", {held()}}, {"list", {ok(profiles(Json::array()))}}});
  js("editor(null); return true;");
  for (const char* invalid : {"", "   ", "campus.example", "not a url"}) {
    SCOPED_TRACE(invalid);
    js(std::string("$('address').value = ") + Json(invalid).dump() + "; $('save').click(); return true;");
    EXPECT_EQ(calls(), Json::array());
    EXPECT_EQ(js("return busy;"), false);
  }
  js("$('address').value = '  https://new.example/  '; $('save').click(); return true;");
  EXPECT_EQ(calls(), Json::parse(R"([["save",{"address":"https://new.example/","id":null}]])"));
  js("window.__held.save.reject('stop'); return true;");
  ASSERT_TRUE(wait_until([&] { return js("return busy;") == false; }, e2e::k_step_deadline));

  js("window.__calls = []; $('editor').close(); $('profiles').querySelector('button[aria-label=\"Edit Campus\"]').click(); return true;");
  EXPECT_EQ(js("return [editing, $('editor-title').textContent, $('address').value, document.activeElement.id];"),
            Json::array({k_id_a, "Edit institution", "https://campus.example/", "address"}));
  js("$('form').requestSubmit(); return true;");
  EXPECT_EQ(calls(), Json::array({Json::array({"save", {{"address", "https://campus.example/"}, {"id", k_id_a}}})}));
}

// The core's own refusal of an address the field accepts shows under the input, word for word.
TEST_F(LauncherPage, EditorShowsTheCoresRefusalUnderTheInput) {
  seed(profiles(Json::array()));
  start();
  js("$('add').click(); $('address').value = 'http://campus.example/'; $('save').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return js("return !$('form-error').hidden && !busy;") == true; }, e2e::k_step_deadline));
  const Json refusal = js(
      "try { await window.__HALVIX__.invoke('save', {address: 'http://campus.example/', id: null}); return null; }"
      " catch (m) { return m; }");
  ASSERT_TRUE(refusal.is_string());
  EXPECT_EQ(js("return $('form-error').textContent;"), refusal);
  Json shown = page();
  EXPECT_TRUE(shown["editor"].get<bool>());
  EXPECT_EQ(shown["rows"].size(), 0U);
  EXPECT_EQ(js("return [$('address').disabled, $('save').disabled, $('save').textContent];"),
            Json::parse(R"([false, false, "Verify & connect ↗"])"));
}

TEST_F(LauncherPage, EditorIgnoresEverythingWhileSavingAndKeepsItOpenOnFailure) {
  seed(profiles(Json::array()));
  start();
  script_replies({{"save", {held()}}, {"list", {ok(profiles(Json::array()))}}, {"take_menu_actions", {ok(Json::array())}}});
  js("editor(null); $('address').value = 'https://campus.example/'; $('save').click(); return true;");
  EXPECT_EQ(js("return [busy, $('save').textContent, $('save').disabled, $('cancel').disabled,"
               " $('close-editor').disabled, $('address').disabled];"),
            Json::parse(R"([true, "Verifying…", true, true, true, true])"));
  // A second submit, Cancel, × and the dialog's cancel request (the Escape key) change nothing.
  Json refused = js(R"JS(
    $('form').requestSubmit();
    $('cancel').click();
    $('close-editor').click();
    const escape = new Event('cancel', {cancelable: true});
    $('editor').dispatchEvent(escape);
    closeEditor();
    return [escape.defaultPrevented, $('editor').open, window.__calls.length];
  )JS");
  EXPECT_EQ(refused, Json::parse("[true, true, 1]"));
  // Menu actions other than messages are dropped during the save.
  js("window.__replies.take_menu_actions = [{value: [{kind: 'switch'}, {kind: 'message', title: 'T', message: 'M'}]}];"
     " return true;");
  emit("desktop-menu-action");
  ASSERT_TRUE(eventually([](const Json& s) { return !s["status"].is_null(); }));
  EXPECT_FALSE(page()["switcher"].get<bool>());

  js("window.__held.save.reject('The server could not be reached.'); return true;");
  ASSERT_TRUE(wait_until([&] { return js("return busy;") == false; }, e2e::k_step_deadline));
  EXPECT_EQ(js("return [$('editor').open, $('form-error').hidden, $('form-error').textContent, $('save').textContent,"
               " $('save').disabled, $('address').disabled];"),
            Json::parse(R"([true, false, "The server could not be reached.", "Verify & connect ↗", false, false])"));
  // Once idle, the dialog's cancel request is no longer refused.
  EXPECT_EQ(js("const e = new Event('cancel', {cancelable: true}); $('editor').dispatchEvent(e); return e.defaultPrevented;"),
            false);
}

TEST_F(LauncherPage, SaveResultsReachTheBannerOnceTheEditorHasClosed) {
  seed(profiles(Json::array()));
  start();
  const Json saved_list = profiles({institution(k_id_b, "Saved Campus", "https://saved.example/")}, k_id_b);
  struct Case {
    const char* name;
    Json replies;
    Json banner;
    Json rows;
  };
  const Case cases[] = {
      {"window did not open",
       {{"save", {ok({{"id", k_id_b}, {"open_error", "The window could not be created."}})}},
        {"list", {ok(saved_list)}},
        {"connect", {ok(nullptr)}}},
       {{"title", "Institution saved, but could not open"}, {"message", "The window could not be created."}, {"retry", true}},
       Json::array({"Saved Campus"})},
      {"window opened", {{"save", {ok({{"id", k_id_b}, {"open_error", nullptr}})}}, {"list", {ok(saved_list)}}},
       nullptr, Json::array({"Saved Campus"})},
      {"refresh failed", {{"save", {ok({{"id", k_id_b}, {"open_error", nullptr}})}}, {"list", {fails("list broke")}}},
       {{"title", "Connection problem"}, {"message", "list broke"}, {"retry", false}}, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_replies(c.replies);
    js("$('profiles').replaceChildren(); showError('Earlier', 'old failure');"
       " editor(null); $('address').value = 'https://saved.example/'; $('save').click(); return true;");
    ASSERT_TRUE(wait_until([&] { return js("return busy;") == false; }, e2e::k_step_deadline));
    Json shown = page();
    EXPECT_FALSE(shown["editor"].get<bool>());
    EXPECT_EQ(shown["banner"], c.banner);
    EXPECT_EQ(names(shown), c.rows);
  }
  // Retry after a window that did not open connects to the saved institution, without a trigger button.
  script_replies(cases[0].replies);
  js("editor(null); $('address').value = 'https://saved.example/'; $('save').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return js("return busy;") == false; }, e2e::k_step_deadline));
  js("window.__calls = []; $('retry').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return calls().size() >= 2; }, e2e::k_step_deadline));
  EXPECT_EQ(calls(), Json::array({Json::array({"connect", {{"id", k_id_b}}}), Json::array({"list", Json::object()})}));
  EXPECT_TRUE(page()["banner"].is_null());
}

TEST_F(LauncherPage, OpenButtonWaitsForItsConnectAndRetriesTheSameInstitution) {
  seed(profiles({institution(k_id_a, "Campus", "https://campus.example/")}));
  start();
  const Json listed = profiles({institution(k_id_a, "Campus", "https://campus.example/")});
  script_replies({{"connect", {held()}}, {"list", {ok(listed)}}});
  js("showError('Earlier', 'old'); $('profiles').querySelector('button[aria-label=\"Open Campus\"]').click(); return true;");
  EXPECT_EQ(js("const b = $('profiles').querySelector('.outline'); return [b.textContent, b.disabled, !$('connection-error').hidden];"),
            Json::parse(R"(["Verifying…", true, false])"));
  js("window.__held.connect.reject('The server did not answer.'); return true;");
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  Json shown = page();
  EXPECT_EQ(shown["banner"],
            Json({{"title", "Connection problem"}, {"message", "The server did not answer."}, {"retry", true}}));
  EXPECT_EQ(shown["rows"][0]["buttons"][0][0], "Open ↗");
  EXPECT_EQ(js("return $('profiles').querySelector('.outline').disabled;"), false);

  // An Error object shows as "Error: " and its message.
  js("window.__calls = []; window.__replies.connect = [{thrown: 'socket closed'}]; $('retry').click(); return true;");
  ASSERT_TRUE(eventually([](const Json& s) { return s["banner"].is_object() && s["banner"]["message"] == "Error: socket closed"; }));
  EXPECT_EQ(calls(), Json::array({Json::array({"connect", {{"id", k_id_a}}})}));

  // A success refreshes the directory and hides the banner.
  js("window.__calls = []; window.__replies.connect = [{value: null}]; $('retry').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 2; }, e2e::k_step_deadline));
  EXPECT_EQ(calls()[1][0], "list");
  EXPECT_TRUE(page()["banner"].is_null());
}

// Retry repeats the failed opening with the row's own button: that button, and no other, waits for the
// retried connect, which asks for the same institution.
TEST_F(LauncherPage, RetryOfAFailedOpenWaitsOnTheSameRowsButton) {
  const Json listed = profiles({institution(k_id_a, "Campus", "https://campus.example/"),
                                institution(k_id_c, "Aurora", "https://aurora.example/")});
  seed(listed);
  start();
  script_replies({{"connect", {fails("The server did not answer."), held()}}, {"list", {ok(listed)}}});
  constexpr const char* k_buttons = R"JS(
    const open = (name) => $('profiles').querySelector(`button[aria-label="Open ${name}"]`);
    return {campus: [open('Campus').textContent, open('Campus').disabled],
            aurora: [open('Aurora').textContent, open('Aurora').disabled]};
  )JS";
  const Json idle = {{"campus", {"Open ↗", false}}, {"aurora", {"Open ↗", false}}};

  js("$('profiles').querySelector('button[aria-label=\"Open Campus\"]').click(); return true;");
  ASSERT_TRUE(eventually([](const Json& s) { return s["banner"].is_object() && s["banner"]["retry"] == true; }));
  ASSERT_EQ(js(k_buttons), idle);

  // The retried connect is held: the banner is gone and only the Campus button waits for it.
  js("window.__calls = []; $('retry').click(); return true;");
  ASSERT_TRUE(wait_until([&] { return js("return window.__held.connect !== undefined;") == true; }, e2e::k_step_deadline));
  EXPECT_EQ(calls(), Json::array({Json::array({"connect", {{"id", k_id_a}}})}));
  EXPECT_EQ(js(k_buttons), Json({{"campus", {"Verifying…", true}}, {"aurora", {"Open ↗", false}}}));
  EXPECT_TRUE(page()["banner"].is_null());

  // Once the retry fails too, the button is free again and the banner offers another Retry.
  js("window.__held.connect.reject('Still no answer.'); return true;");
  ASSERT_TRUE(eventually([](const Json& s) { return s["banner"].is_object() && s["banner"]["message"] == "Still no answer."; }));
  EXPECT_TRUE(page()["banner"]["retry"].get<bool>());
  EXPECT_EQ(js(k_buttons), idle);
  EXPECT_EQ(calls().size(), 1u);
}

// With the real core: a server that cannot be reached fails the opening; the core's message reaches the
// banner, with Retry.
TEST_F(LauncherPage, OpenReportsTheCoresAnswer) {
  seed(profiles({institution(k_id_a, "Campus", "https://127.0.0.1:9/")}));
  start();
  js("clearError(); $('profiles').querySelector('.outline').click(); return true;");
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  Json shown = page();
  EXPECT_EQ(shown["banner"]["title"], "Connection problem");
  EXPECT_TRUE(shown["banner"]["retry"].get<bool>());
  EXPECT_FALSE(shown["banner"]["message"].get<std::string>().empty());
  EXPECT_EQ(shown["rows"][0]["buttons"][0][0], "Open ↗");
}

TEST_F(LauncherPage, RemovalHappensOnlyAfterConfirmation) {
  seed(profiles(Json::array()));
  start();
  const Json two = profiles({institution(k_id_a, "Campus", "https://campus.example/"),
                             institution(k_id_b, "Other", "https://other.example/")});
  script_replies({{"list", {ok(two)}}, {"remove", {ok(nullptr)}}});
  js("await refresh(); window.__calls = []; return true;");
  auto ask = [&] { js("$('profiles').querySelector('button[aria-label=\"Remove Campus\"]').click(); return true;"); };

  ask();
  EXPECT_EQ(js("return [$('confirm').open, $('confirm-text').textContent, document.activeElement.textContent];"),
            Json::array({true,
                         "Campus will be removed from this device\u2019s institution list. Its server account "
                         "won\u2019t change.",
                         "Cancel"}));
  // Cancel, and a close without a choice (as the Escape key does), remove nothing.
  js("$('confirm').querySelector('button[value=cancel]').click(); return true;");
  ask();
  js("$('confirm').close(); return true;");
  EXPECT_FALSE(page()["confirm"].get<bool>());
  js("await new Promise((r) => setTimeout(r, 50)); return true;");
  EXPECT_EQ(calls(), Json::array());

  js("showError('Earlier', 'old'); return true;");
  ask();
  js("window.__replies.list = [{value: " + profiles({institution(k_id_b, "Other", "https://other.example/")}).dump() +
     "}]; $('confirm').querySelector('button[value=remove]').click(); return true;");
  ASSERT_TRUE(eventually([](const Json& s) { return s["rows"].size() == 1; }));
  EXPECT_EQ(calls(), Json::array({Json::array({"remove", {{"id", k_id_a}}}), Json::array({"list", Json::object()})}));
  EXPECT_TRUE(page()["banner"].is_null());

  js("window.__replies.remove = [{error: 'The file is locked.'}]; return true;");
  js("$('profiles').querySelector('button[aria-label=\"Remove Other\"]').click();"
     " $('confirm').querySelector('button[value=remove]').click(); return true;");
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  EXPECT_EQ(page()["banner"],
            Json({{"title", "Could not remove institution"}, {"message", "The file is locked."}, {"retry", false}}));
}

// While another copy of the program holds the list's lock, a removal confirmed in the page waits for it
// without holding up this copy: its main loop answers the whole time, and the row goes once the lock is
// free.
TEST_F(LauncherPage, RemovalWaitingForAnotherCopyLeavesTheProgramAnswering) {
  seed(profiles({institution(k_id_a, "Campus", "https://campus.example/"),
                 institution(k_id_b, "Other", "https://other.example/")}));
  start();
  // The other copy is this test, which takes the lock as a change of its own would.
  const int other_copy = ::open((data_dir() / "institutions.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other_copy, 0);
  ASSERT_EQ(::flock(other_copy, LOCK_EX), 0);

  js("$('profiles').querySelector('button[aria-label=\"Remove Campus\"]').click();"
     " $('confirm').querySelector('button[value=remove]').click(); return true;");
  // Well within the 5 seconds a change waits for another copy.
  using e2e::Clock;
  const auto release_at = Clock::now() + 4s;
  Clock::duration longest{};
  while (Clock::now() < release_at) {
    const auto asked = Clock::now();
    const Json windows = m_probe->windows();
    longest = std::max(longest, Clock::now() - asked);
    ASSERT_FALSE(windows.empty()) << "the host did not answer";
  }
  const Json waiting = page();
  ::close(other_copy);
  ASSERT_LT(longest, 2s) << "the main loop did not answer for "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
  EXPECT_EQ(names(waiting), Json::array({"Campus", "Other"})) << "the removal did not wait for the lock";

  ASSERT_TRUE(eventually([](const Json& s) { return names(s) == Json::array({"Other"}) || !s["banner"].is_null(); }));
  EXPECT_TRUE(page()["banner"].is_null()) << page()["banner"].dump();
  EXPECT_EQ(Json::parse(e2e::read_file(institutions_file()))["institutions"].size(), 1U);
}

// A data or cache folder that is a symbolic link to a folder that is not there (a disk not mounted): the
// launcher comes up and says that the list cannot be read because its folder cannot be reached, and
// nothing is made, neither in the link's place nor where it leads.
TEST_F(LauncherPage, AFolderBehindALinkThatLeadsNowhereIsReportedAndNothingIsMade) {
  struct Case {
    const char* name;
    fs::path folder;  // the link
    bool list_unreadable;
  };
  const Case cases[] = {
      {"the data folder", data_dir(), true},
      {"the cache folder", m_root / "cache" / "io.veltrano.halvix.desktop", false},
  };
  const fs::path mount = m_root / "mount";
  fs::create_directories(mount);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir());
    fs::create_directories(data_dir());
    seed(profiles({institution(k_id_a, "Campus", "https://campus.example/")}));
    fs::remove_all(c.folder);
    fs::create_directory_symlink(mount / "disk", c.folder);
    start();
    Json shown = page();
    if (c.list_unreadable) {
      EXPECT_EQ(shown["banner"], Json({{"title", "Could not load institutions"},
                                       {"message", "The institution list cannot be read because its folder cannot be "
                                                   "reached: " + c.folder.string() + " leads to a folder that is not there."},
                                       {"retry", false}}));
      EXPECT_EQ(shown["rows"].size(), 0U);
    } else {
      EXPECT_TRUE(shown["banner"].is_null()) << shown["banner"].dump();
      EXPECT_EQ(names(shown), Json::array({"Campus"}));
    }
    ASSERT_TRUE(m_probe->request({{"op", "close"}, {"label", "launcher"}}).value("ok", false));
    EXPECT_EQ(m_host->wait_for_exit(), 0);
    EXPECT_TRUE(fs::is_symlink(c.folder));
    EXPECT_TRUE(fs::is_empty(mount)) << "something was made where the link leads";
    fs::remove(c.folder);
  }
}

TEST_F(LauncherPage, SwitcherListsSortedChoicesAndOpensTheChosenOne) {
  seed(profiles(Json::array()));
  start();
  const Json listed = profiles({institution(k_id_a, "Zeta", "https://zeta.example:8443/"),
                                institution(k_id_b, "Alpha", "https://alpha.example/"),
                                institution(k_id_c, "Mid", "https://mid.example/")},
                               k_id_c);
  script_replies({{"list", {ok(listed)}}, {"connect", {ok(nullptr)}},
                  {"take_menu_actions", {ok({{{"kind", "switch"}}})}}});
  emit("desktop-menu-action");
  ASSERT_TRUE(eventually([](const Json& s) { return s["switcher"] == true; }));
  Json choices = js(R"JS(return Array.from(document.querySelectorAll('#switch-options button'), (b) =>
                           [b.className, b.querySelector('strong').textContent, b.querySelector('small').textContent,
                            b.getAttribute('aria-label'), document.activeElement === b]);)JS");
  EXPECT_EQ(choices, Json::parse(R"([
      ["outline switch-choice", "Mid", "mid.example", "Open Mid at mid.example", true],
      ["outline switch-choice", "Alpha", "alpha.example", "Open Alpha at alpha.example", false],
      ["outline switch-choice", "Zeta", "zeta.example:8443", "Open Zeta at zeta.example:8443", false]])"));
  // A second "switch" renews the open switcher's choices instead of opening another.
  js("window.__calls = []; return true;");
  emit("desktop-menu-action");
  ASSERT_TRUE(wait_until([&] { return calls().size() >= 2; }, e2e::k_step_deadline));
  EXPECT_EQ(calls(), Json::parse(R"([["take_menu_actions", {}], ["list", {}]])"));
  EXPECT_TRUE(page()["switcher"].get<bool>());

  js("window.__calls = []; document.querySelectorAll('#switch-options button')[2].click(); return true;");
  EXPECT_FALSE(page()["switcher"].get<bool>());
  ASSERT_TRUE(wait_until([&] { return calls().size() >= 1; }, e2e::k_step_deadline));
  EXPECT_EQ(calls()[0], Json::array({"connect", {{"id", k_id_a}}}));
}

// Menu actions come from the queue in order; messages always show, the rest wait for no dialog.
TEST_F(LauncherPage, MenuActionsArePerformedInOrderAndDroppedDuringEdits) {
  seed(profiles(Json::array()));
  start();
  const Json listed = profiles({institution(k_id_a, "Campus", "https://campus.example/")});
  script_replies({{"list", {ok(listed)}}, {"take_menu_actions", {ok(Json::array())}}});
  js("await refresh(); return true;");
  auto queue = [&](const Json& actions) {
    js("window.__replies.take_menu_actions = [{value: " + actions.dump() + "}]; return true;");
  };
  auto deliver = [&](const Json& actions) {
    queue(actions);
    const std::size_t before = calls().size();
    emit("desktop-menu-action");
    // The batch has been handled when the page has asked for it and has nothing further in flight.
    ASSERT_TRUE(wait_until([&] { return calls().size() > before; }, e2e::k_step_deadline));
    js("await new Promise((r) => setTimeout(r, 100)); return true;");
  };

  deliver(Json::parse(R"([{"kind":"message","title":"Desktop updates","message":"An update check is already running."}])"));
  EXPECT_EQ(page()["status"], Json({{"title", "Desktop updates"}, {"message", "An update check is already running."}}));
  js("$('dismiss-status').click(); return true;");
  EXPECT_TRUE(page()["status"].is_null());

  deliver(Json::parse(R"([{"kind":"manage"}])"));
  EXPECT_EQ(page()["focus"], "directory-title");

  // The switcher closes before the editor opens; a message after it replaces the panel's text.
  deliver(Json::parse(R"([{"kind":"switch"},{"kind":"add"},{"kind":"message","title":"A","message":"1"},
                          {"kind":"message","title":"B","message":"2"}])"));
  Json shown = page();
  EXPECT_FALSE(shown["switcher"].get<bool>());
  EXPECT_TRUE(shown["editor"].get<bool>());
  EXPECT_EQ(shown["focus"], "address");
  EXPECT_EQ(shown["status"], Json({{"title", "B"}, {"message", "2"}}));

  // During an edit, typed input and focus stay; only the message shows.
  js("$('address').value = 'https://typed.example/'; return true;");
  deliver(Json::parse(R"([{"kind":"switch"},{"kind":"manage"},{"kind":"add"},{"kind":"message","title":"C","message":"3"}])"));
  shown = page();
  EXPECT_TRUE(shown["editor"].get<bool>());
  EXPECT_FALSE(shown["switcher"].get<bool>());
  EXPECT_EQ(shown["focus"], "address");
  EXPECT_EQ(js("return $('address').value;"), "https://typed.example/");
  EXPECT_EQ(shown["status"], Json({{"title", "C"}, {"message", "3"}}));

  // The same holds while the removal is being confirmed, and the dropped actions do not come back.
  js("$('editor').close(); $('profiles').querySelector('button[aria-label=\"Remove Campus\"]').click(); return true;");
  deliver(Json::parse(R"([{"kind":"add"},{"kind":"switch"},{"kind":"message","title":"D","message":"4"}])"));
  shown = page();
  EXPECT_TRUE(shown["confirm"].get<bool>());
  EXPECT_FALSE(shown["editor"].get<bool>());
  EXPECT_FALSE(shown["switcher"].get<bool>());
  EXPECT_EQ(shown["status"], Json({{"title", "D"}, {"message", "4"}}));
  js("$('confirm').close(); return true;");
  deliver(Json::array());
  EXPECT_FALSE(page()["editor"].get<bool>());

  // A failed take reports itself and handles nothing.
  js("window.__replies.take_menu_actions = [{error: 'poisoned lock: another task failed inside'}]; return true;");
  emit("desktop-menu-action");
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  EXPECT_EQ(page()["banner"], Json({{"title", "Could not open menu action"},
                                    {"message", "poisoned lock: another task failed inside"},
                                    {"retry", false}}));
  // So does a switcher whose list fails; the rest of that batch is not handled.
  js("clearError(); window.__replies.list = [{error: 'list broke'}]; return true;");
  queue(Json::parse(R"([{"kind":"switch"},{"kind":"message","title":"E","message":"5"}])"));
  emit("desktop-menu-action");
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  shown = page();
  EXPECT_EQ(shown["banner"], Json({{"title", "Could not open menu action"}, {"message", "list broke"}, {"retry", false}}));
  EXPECT_NE(shown["status"], Json({{"title", "E"}, {"message", "5"}}));
}

// The real menu queues its actions in the core; the page takes them on the event and performs them.
TEST_F(LauncherPage, MenuSelectionsReachThePageThroughTheQueue) {
  seed(profiles({institution(k_id_a, "Campus", "https://campus.example/")}));
  start();
  auto choose = [&](const std::string& id) {
    Json chosen = m_probe->request({{"op", "menu"}, {"id", id}});
    ASSERT_TRUE(chosen.value("ok", false)) << chosen.dump();
  };
  js("clearError(); return true;");

  choose("switch");
  ASSERT_TRUE(eventually([](const Json& s) { return s["switcher"] == true; }));
  EXPECT_EQ(js("return Array.from(document.querySelectorAll('#switch-options button'), (b) => b.getAttribute('aria-label'));"),
            Json::array({"Open Campus at campus.example"}));

  choose("manage");
  ASSERT_TRUE(eventually([](const Json& s) { return s["switcher"] == false && s["focus"] == "directory-title"; }));

  choose("add");
  ASSERT_TRUE(eventually([](const Json& s) { return s["editor"] == true && s["focus"] == "address"; }));

  // During the edit a status message still shows, and a further "switch" is dropped for good.
  choose("switch");
  choose("updates");
  ASSERT_TRUE(eventually([](const Json& s) { return !s["status"].is_null(); }));
  Json shown = page();
  EXPECT_EQ(shown["status"]["title"], "Desktop updates");
  EXPECT_FALSE(shown["switcher"].get<bool>());
  EXPECT_TRUE(shown["editor"].get<bool>());
  EXPECT_TRUE(shown["banner"].is_null()) << shown.dump();
  js("$('editor').close(); await handleMenuActions(); return true;");
  EXPECT_FALSE(page()["switcher"].get<bool>());
}

TEST_F(LauncherPage, NavigationBlockedEventShowsItsNoticeWithoutRetry) {
  seed(profiles(Json::array()));
  start();
  js("showError('Connection problem', 'earlier', () => {}); return true;");
  emit("navigation-blocked");
  ASSERT_TRUE(eventually([](const Json& s) { return s["banner"].is_object() && s["banner"]["title"] == "Navigation blocked"; }));
  EXPECT_EQ(page()["banner"], Json({{"title", "Navigation blocked"}, {"message", k_blocked_message}, {"retry", false}}));
  js("$('dismiss').click(); return true;");
  EXPECT_TRUE(page()["banner"].is_null());
}

// A link that started the program waits in the core until the page's first take, and is then opened.
TEST_F(LauncherPage, DesktopLinkOfTheFirstLaunchIsOpenedAtLoad) {
  seed(profiles({institution(k_id_a, "Campus", "https://127.0.0.1:9/")}));
  start({std::string("halvix://open/") + k_id_a});
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  Json shown = page();
  EXPECT_EQ(shown["banner"]["title"], "Connection problem");
  EXPECT_TRUE(shown["banner"]["retry"].get<bool>());
  // The page took the link: nothing is left for a later take.
  EXPECT_TRUE(js("return await window.__HALVIX__.invoke('take_link');").is_null());
}

TEST_F(LauncherPage, DesktopLinkEventTakesTheLinkAndConnects) {
  seed(profiles(Json::array()));
  start();
  script_replies({{"take_link", {ok(k_id_b)}}, {"connect", {fails("No institution has this id.")}}});
  emit("desktop-link");
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  EXPECT_EQ(calls(), Json::array({Json::array({"take_link", Json::object()}), Json::array({"connect", {{"id", k_id_b}}})}));
  EXPECT_EQ(page()["banner"], Json({{"title", "Connection problem"}, {"message", "No institution has this id."}, {"retry", true}}));

  // An empty slot does nothing; a failed take says so without Retry.
  js("clearError(); window.__calls = []; window.__replies.take_link = [{value: null}]; return true;");
  emit("desktop-link");
  ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }, e2e::k_step_deadline));
  js("await new Promise((r) => setTimeout(r, 100)); return true;");
  EXPECT_EQ(calls().size(), 1U);
  EXPECT_TRUE(page()["banner"].is_null());
  js("window.__replies.take_link = [{error: 'poisoned lock: another task failed inside'}]; return true;");
  emit("desktop-link");
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  EXPECT_EQ(page()["banner"], Json({{"title", "Could not open desktop link"},
                                    {"message", "poisoned lock: another task failed inside"},
                                    {"retry", false}}));
}

// A link of a later launch reaches the running page through the real event and the real slot.
TEST_F(LauncherPage, DesktopLinkOfALaterLaunchIsTakenByThePage) {
  seed(profiles({institution(k_id_a, "Campus", "https://127.0.0.1:9/")}));
  start();
  js("clearError(); return true;");
  EXPECT_EQ(launch_again({std::string("halvix://open/") + k_id_a}), 0);
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  Json shown = page();
  EXPECT_EQ(shown["banner"]["title"], "Connection problem");
  EXPECT_TRUE(shown["banner"]["retry"].get<bool>());
  EXPECT_TRUE(js("return await window.__HALVIX__.invoke('take_link');").is_null());
}

// Where the page's keyboard focus is, as a person meets it: the focused element's accessible label or id
// ("" for the document itself), and whether it can be seen there: shown, enabled and drawn with a ring.
constexpr const char* k_focus = R"JS(
  const e = document.activeElement;
  if (!e || e === document.body || e === document.documentElement) return ['', false];
  const style = getComputedStyle(e);
  return [e.getAttribute('aria-label') || e.id,
          e.isConnected && !e.disabled && e.getClientRects().length > 0 && style.outlineStyle !== 'none' &&
              parseFloat(style.outlineWidth) >= 2];
)JS";

// Each command that builds the list again leaves the keyboard on a control a person can see: the same
// control of the same institution, else the next row's, else the Add button. Every step is a real key
// press into the launcher window.
TEST_F(LauncherPage, KeyboardFocusStaysOnAControlWhenTheListIsBuiltAgain) {
  start();
  ASSERT_TRUE(focus_launcher()) << "the launcher window never had the keyboard";
  const Json aurora = institution(k_id_a, "Aurora", "https://aurora.example/");
  const Json borealis = institution(k_id_b, "Borealis", "https://borealis.example/");
  const Json cassiopeia = institution(k_id_c, "Cassiopeia", "https://cassiopeia.example/");
  const Json three = profiles({aurora, borealis, cassiopeia});
  // What the page shows once a key has been handled.
  auto called = [](const char* command) {
    return std::string("return window.__calls.some((call) => call[0] === '") + command + "');";
  };
  const std::string confirm_open = "return $('confirm').open;";
  const std::string remove_focused = "return document.activeElement.value === 'remove';";
  struct Step {
    const char* keys;  // pressed, when set
    std::string until;
    std::string then = {};  // run in the page once `until` holds
  };
  auto focus_on = [](const char* label) {
    return std::string("$('profiles').querySelector('[aria-label=\"") + label + "\"]').focus();";
  };
  struct Case {
    const char* name;
    std::string prepare;  // runs once the three rows are shown, and leaves the focus where the person starts
    std::vector<Step> steps;
    Json replies;
    const char* focus;
  };
  const Case cases[] = {
      // Borealis becomes the last used and moves to the top of the list.
      {"open", focus_on("Open Borealis"), {{"Return", called("list")}},
       {{"connect", {ok(nullptr)}}, {"list", {ok(three), ok(profiles({aurora, borealis, cassiopeia}, k_id_b))}}},
       "Open Borealis"},
      {"open that fails", focus_on("Open Borealis"), {{"Return", called("connect")}},
       {{"connect", {fails("The server did not answer.")}}, {"list", {ok(three)}}},
       "Open Borealis"},
      // Retry goes with its banner.
      {"retry of a failed open",
       std::string("await connect('") + k_id_b + "'); window.__calls = []; $('retry').focus();",
       {{"Return", called("list")}},
       {{"connect", {fails("The server did not answer."), ok(nullptr)}},
        {"list", {ok(three), ok(profiles({aurora, borealis, cassiopeia}, k_id_b))}}},
       "Open Borealis"},
      // The banner, and the focus with its Retry, go while the opening runs; the banner comes back when it
      // fails again.
      {"retry that fails again",
       std::string("await connect('") + k_id_b + "'); window.__calls = []; $('retry').focus();",
       {{"Return", "return window.__held.connect !== undefined && document.activeElement === document.body;",
         "window.__held.connect.reject('Still no answer.');"},
        {nullptr, "return $('error-message').textContent === 'Still no answer.';"}},
       {{"connect", {fails("The server did not answer."), held()}}, {"list", {ok(three)}}},
       "retry"},
      // A new address gives the institution a new id; it is still the same row to the person.
      {"edit then save", focus_on("Edit Borealis"),
       {{"Return", "return $('editor').open && document.activeElement.id === 'address';"},
        {"Return", called("list")}},
       {{"save", {ok({{"id", k_id_d}, {"open_error", nullptr}})}},
        {"list", {ok(three), ok(profiles({aurora, institution(k_id_d, "Borealis", "https://borealis.example:8443/"),
                                           cassiopeia},
                                          k_id_d))}}},
       "Edit Borealis"},
      {"remove the middle row", focus_on("Remove Borealis"),
       {{"Return", confirm_open}, {"Tab", remove_focused}, {"Return", called("list")}},
       {{"remove", {ok(nullptr)}}, {"list", {ok(three), ok(profiles({aurora, cassiopeia}))}}},
       "Remove Cassiopeia"},
      {"remove the last row", focus_on("Remove Cassiopeia"),
       {{"Return", confirm_open}, {"Tab", remove_focused}, {"Return", called("list")}},
       {{"remove", {ok(nullptr)}}, {"list", {ok(three), ok(profiles({aurora, borealis}))}}},
       "add"},
      // The switcher lists Aurora, Borealis, Cassiopeia with the first focused; the third is chosen.
      {"switch", "document.activeElement.blur();",
       {{"ctrl+shift+i", "return $('switcher').open && document.activeElement.textContent.startsWith('Aurora');"},
        {"Tab", "return document.activeElement.textContent.startsWith('Borealis');"},
        {"Tab", "return document.activeElement.textContent.startsWith('Cassiopeia');"},
        {"Return", called("connect")}},
       {{"connect", {ok(nullptr)}},
        {"take_menu_actions", {core()}},
        {"list", {ok(three), ok(three), ok(profiles({aurora, borealis, cassiopeia}, k_id_c))}}},
       "Open Cassiopeia"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(script_replies(c.replies));
    ASSERT_EQ(js("await refresh(); window.__calls = []; " + c.prepare + " return true;"), true);
    ASSERT_TRUE(focus_launcher());
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.keys != nullptr ? step.keys : step.until);
      if (step.keys != nullptr) {
        ASSERT_TRUE(e2e::press_keys(step.keys));
      }
      ASSERT_TRUE(wait_until([&] { return m_probe->eval_value("launcher", step.until) == true; }, e2e::k_step_deadline))
          << page().dump(1);
      if (!step.then.empty()) {
        ASSERT_EQ(js(step.then + " return true;"), true);
      }
    }
    Json focus;
    ASSERT_TRUE(wait_until([&] {
      focus = js(k_focus);
      return focus == Json::array({c.focus, true});
    }, e2e::k_step_deadline)) << "the focus is on " << focus.dump() << "; calls " << calls().dump();
    js("clearError(); return true;");
  }
}

// "Manage Institutions…" takes the keyboard to the directory heading, and the heading shows that it has
// it, though the focus came from the menu rather than from a key the page saw, and the control the person
// used last was clicked with the mouse (after which the browser draws no ring of its own accord).
TEST_F(LauncherPage, ManageInstitutionsFocusesTheHeadingWithAVisibleRing) {
  seed(profiles({institution(k_id_a, "Campus", "https://127.0.0.1:9/")}));
  start();
  ASSERT_TRUE(focus_launcher()) << "the launcher window never had the keyboard";
  ASSERT_TRUE(click("launcher", "Halvix Desktop", "#profiles button[aria-label='Open Campus']"));
  ASSERT_TRUE(eventually([](const Json& s) { return !s["banner"].is_null(); }));
  // The keyboard is on a button that shows no ring: the one clicked, or Retry when a rendering update came
  // while the clicked button was disabled for the verification, which takes the focus off it (the page then
  // puts it on Retry).
  Json clicked = js("const e = document.activeElement; return [e.getAttribute('aria-label') || e.id, e.matches(':focus-visible')];");
  ASSERT_TRUE(clicked == Json::array({"Open Campus", false}) || clicked == Json::array({"retry", false})) << clicked.dump();

  Json chosen = m_probe->request({{"op", "menu"}, {"id", "manage"}});
  ASSERT_TRUE(chosen.value("ok", false)) << chosen.dump();
  ASSERT_TRUE(eventually([](const Json& s) { return s["focus"] == "directory-title"; }));
  EXPECT_EQ(js("const s = getComputedStyle($('directory-title')); return [s.outlineStyle, s.outlineWidth, s.outlineColor];"),
            Json::array({"solid", "3px", "rgb(66, 107, 151)"}));
}

// Dismissing a notice with a key hides the button that has the keyboard; the keyboard then goes to a
// control a person can see: the one it came from into the notice, or that control of the same institution
// when the list has been built again meanwhile, or else the page's first control.
TEST_F(LauncherPage, DismissingANoticeGivesTheKeyboardBackToAControl) {
  start();
  ASSERT_TRUE(focus_launcher()) << "the launcher window never had the keyboard";
  const Json aurora = institution(k_id_a, "Aurora", "https://aurora.example/");
  const Json borealis = institution(k_id_b, "Borealis", "https://borealis.example/");
  struct Notice {
    const char* name;
    const char* show;
    const char* dismiss;  // its button's label
    const char* shown;    // the id of the notice
  };
  const Notice notices[] = {
      {"error banner", "showError('Connection problem', 'The server did not answer.');", "Dismiss message",
       "connection-error"},
      {"status panel", "showStatus('Desktop updates', 'An update check is already running.');",
       "Dismiss desktop message", "desktop-status"},
  };
  struct From {
    const char* name;
    const char* prepare;  // leaves the focus where the person starts
    const char* reach;    // the key that takes the keyboard into the notice
    std::string then;     // runs in the page once the notice's button has the keyboard
    const char* focus;    // where the keyboard is after the dismissal
  };
  const From froms[] = {
      {"the Add button", "$('add').focus();", "Tab", "", "add"},
      // The notices come before the list, so Shift+Tab goes back up from the first row into them.
      {"a row", "$('profiles').querySelector('[aria-label=\"Open Aurora\"]').focus();", "shift+Tab", "", "Open Aurora"},
      {"a row built again", "$('profiles').querySelector('[aria-label=\"Open Aurora\"]').focus();", "shift+Tab",
       "await refresh();", "Open Aurora"},
      {"a row removed meanwhile", "$('profiles').querySelector('[aria-label=\"Open Aurora\"]').focus();", "shift+Tab",
       "window.__replies.list = [{value: " + profiles({borealis}).dump() + "}]; await refresh();", "add"},
  };
  for (const auto& notice : notices) {
    for (const auto& from : froms) {
      for (const char* key : {"Return", "space"}) {
        SCOPED_TRACE(std::string(notice.name) + " reached from " + from.name + ", dismissed with " + key);
        ASSERT_NO_FATAL_FAILURE(script_replies({{"list", {ok(profiles({aurora, borealis}))}}}));
        ASSERT_EQ(js(std::string("await refresh(); ") + from.prepare + notice.show + " return true;"), true);
        ASSERT_TRUE(focus_launcher());
        ASSERT_TRUE(e2e::press_keys(from.reach));
        Json focus;
        ASSERT_TRUE(wait_until([&] {
          focus = js(k_focus);
          return focus == Json::array({notice.dismiss, true});
        }, e2e::k_step_deadline)) << "waited for the keyboard on \"" << notice.dismiss << "\"; it is on " << focus.dump();
        if (!from.then.empty()) {
          ASSERT_EQ(js(from.then + " return true;"), true);
        }
        ASSERT_TRUE(e2e::press_keys(key));
        ASSERT_TRUE(wait_until([&] {
          focus = js(std::string("return $('") + notice.shown + "').hidden ? (() => {" + k_focus + "})() : null;");
          return focus == Json::array({from.focus, true});
        }, e2e::k_step_deadline)) << "waited for the notice to hide and the keyboard to go back to \"" << from.focus
                                  << "\"; it is on " << focus.dump();
      }
    }
  }
}

// A screen reader hears the directory as a list of its institutions, and hears that the address was
// refused until the person edits it.
TEST_F(LauncherPage, ScreenReaderHearsAListAndAnAddressThatWasRefused) {
  seed(profiles({institution(k_id_a, "Aurora", "https://aurora.example/"),
                 institution(k_id_b, "Borealis", "https://borealis.example/"),
                 institution(k_id_c, "Cassiopeia", "https://cassiopeia.example/", "#426b97", nullptr, true)}));
  start();
  const char* const roles = R"JS(
    return [$('profiles').getAttribute('role'),
            Array.from($('profiles').children,
                       (row) => row.getAttribute('role') + ' ' + row.querySelector('.details strong').textContent)];
  )JS";
  const Json listed = Json::parse(R"(["list", ["listitem Aurora", "listitem Borealis", "listitem Cassiopeia"]])");
  EXPECT_EQ(js(roles), listed);

  ASSERT_TRUE(focus_launcher()) << "the launcher window never had the keyboard";
  script_replies({{"save", {fails("The server could not be reached."), fails("Still no answer."),
                            ok({{"id", k_id_d}, {"open_error", nullptr}})}},
                  {"take_menu_actions", {core()}},
                  {"list", {ok(profiles({institution(k_id_a, "Aurora", "https://aurora.example/"),
                                         institution(k_id_d, "Delta", "https://delta.example/")}))}}});
  // What is heard of the field: nothing while the editor is closed.
  const char* const invalid =
      "return [$('editor').open, busy, $('editor').open ? $('address').getAttribute('aria-invalid') : null];";
  struct Step {
    const char* name;
    std::function<::testing::AssertionResult()> act;
    Json shows;  // [editor open, busy, the field's aria-invalid]
  };
  const Step steps[] = {
      {"a new editor", [] { return e2e::press_keys("ctrl+shift+n"); }, Json::array({true, false, nullptr})},
      {"typed", [] { return e2e::type_text("https://delta.example"); }, Json::array({true, false, nullptr})},
      {"a refused save", [] { return e2e::press_keys("Return"); }, Json::array({true, false, "true"})},
      {"an edit of the field", [] { return e2e::press_keys("BackSpace"); }, Json::array({true, false, nullptr})},
      {"refused again", [] { return e2e::press_keys("Return"); }, Json::array({true, false, "true"})},
      {"closed", [] { return e2e::press_keys("Escape"); }, Json::array({false, false, nullptr})},
      {"a fresh editor", [] { return e2e::press_keys("ctrl+shift+n"); }, Json::array({true, false, nullptr})},
      {"typed again", [] { return e2e::type_text("https://delta.example"); }, Json::array({true, false, nullptr})},
      {"a save that succeeds", [] { return e2e::press_keys("Return"); }, Json::array({false, false, nullptr})},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(step.act());
    Json last;
    ASSERT_TRUE(wait_until([&] {
      last = js(invalid);
      return last == step.shows;
    }, e2e::k_step_deadline)) << last.dump();
  }
  // The rebuilt list is a list still.
  EXPECT_EQ(js(roles), Json::parse(R"(["list", ["listitem Aurora", "listitem Delta"]])"));
}

// The example address in the empty field is as readable as the page's other secondary text: 4.5:1 or
// better, measured on the screen between the letters and the field behind them. (The browser's computed
// style does not give the placeholder's own colour.)
TEST_F(LauncherPage, AddressPlaceholderIsReadable) {
  seed(profiles(Json::array()));
  start();
  // The field without the keyboard, so that no caret is drawn in it.
  ASSERT_EQ(js("editor(null); $('cancel').focus(); return [$('address').value, $('address').placeholder !== ''];"),
            Json::array({"", true}));
  using Pixel = std::array<int, 3>;
  auto luminance = [](const Pixel& c) {
    double linear[3];
    for (std::size_t i = 0; i < 3; ++i) {
      double v = c[i] / 255.0;
      linear[i] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
  };
  // The field is on the screen once its box shows letters of one colour on one background: the most
  // common pixel is the background, the one farthest from it the letters' colour, and every other pixel
  // lies between the two, as anti-aliasing blends them. Whatever shows before the dialog is drawn (the
  // page behind it, in several colours) does not pass.
  Pixel background{}, letters{};
  auto one_colour_on_another = [&](const std::vector<Pixel>& shown) {
    std::map<Pixel, int> counts;
    for (const auto& pixel : shown) ++counts[pixel];
    background = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                   return a.second < b.second;
                 })->first;
    auto distance = [&](const Pixel& p) {
      int d = 0;
      for (std::size_t i = 0; i < 3; ++i) d = std::max(d, std::abs(p[i] - background[i]));
      return d;
    };
    letters = *std::max_element(shown.begin(), shown.end(),
                                [&](const Pixel& a, const Pixel& b) { return distance(a) < distance(b); });
    const int span = distance(letters);
    if (span < 16) return false;
    std::size_t widest = 0;
    for (std::size_t i = 1; i < 3; ++i) {
      if (std::abs(letters[i] - background[i]) > std::abs(letters[widest] - background[widest])) widest = i;
    }
    for (const auto& pixel : shown) {
      const double share = double(pixel[widest] - background[widest]) / (letters[widest] - background[widest]);
      for (std::size_t i = 0; i < 3; ++i) {
        if (std::abs(pixel[i] - (background[i] + share * (letters[i] - background[i]))) > 4) return false;
      }
    }
    return true;
  };
  std::vector<Pixel> shown;
  ASSERT_TRUE(wait_until([&] {
    shown = pixels("launcher", "Halvix Desktop", "#address");
    return !shown.empty() && one_colour_on_another(shown);
  }, e2e::k_step_deadline)) << "no placeholder letters of one colour on the screen; " << shown.size() << " pixels";
  const double a = luminance(letters), b = luminance(background);
  EXPECT_GE((std::max(a, b) + 0.05) / (std::min(a, b) + 0.05), 4.5)
      << "letters " << Json(letters).dump() << " on " << Json(background).dump();
}

}  // namespace
