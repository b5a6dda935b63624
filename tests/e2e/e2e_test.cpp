// End-to-end tests: the real application under Xvfb and a private D-Bus session (see CMakeLists.txt),
// with a private HOME and XDG folders, driven through its real web views by the test probe of
// halvix-desktop-e2e. A second launch uses the product binary itself.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using e2e::Json;
using e2e::Process;
using e2e::read_file;
using e2e::wait_until;
using e2e::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* k_uuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// The launcher's page has loaded and installed its bridge.
constexpr const char* k_bridge_ready = "return document.readyState === 'complete' && !!window.__HALVIX__;";

// A private home, a host started in it, and its probe.
class Desktop : public e2e::HostTest {
 protected:
  Desktop() : HostTest("halvix-e2e") {}

  // Starts the host and waits until the launcher page has loaded and installed its bridge.
  void start(const std::vector<std::string>& arguments = {}) {
    ASSERT_NO_FATAL_FAILURE(start_host(arguments));
    ASSERT_TRUE(bridge_ready("launcher")) << "the launcher page did not load";
  }

  bool bridge_ready(const std::string& label) { return page_ready(label, k_bridge_ready); }
};

TEST_F(Desktop, LauncherWindowShowsTheLauncherPageAtItsSize) {
  start();
  Json launcher = m_probe->window("launcher");
  ASSERT_FALSE(launcher.is_null());
  EXPECT_EQ(launcher["title"], "Halvix Desktop");
  EXPECT_EQ(launcher["url"], "halvix-app://localhost/index.html");
  EXPECT_EQ(launcher["width"], 1080);
  EXPECT_EQ(launcher["height"], 748);
  EXPECT_EQ(m_probe->windows().size(), 1U);
}

TEST_F(Desktop, ListAnswersTheSavedInstitutions) {
  const std::string institutions =
      std::string(R"({"institutions":[{"id":")") + k_uuid +
      R"(","server":"https://campus.example/","name":"Campus","accent":"#1a2b3c","logo":null,"managed":false}],"last":null})";
  write_file(institutions_file(), institutions);
  start();
  Json answer = m_probe->eval("launcher", "return await window.__HALVIX__.invoke('list');");
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  ASSERT_EQ(answer["value"]["institutions"].size(), 1U);
  EXPECT_EQ(answer["value"]["institutions"][0]["id"], k_uuid);
  EXPECT_EQ(answer["value"]["institutions"][0]["name"], "Campus");
  EXPECT_TRUE(answer["value"]["last"].is_null());
}

TEST_F(Desktop, BrokenInstitutionsFileIsReportedAndKept) {
  const std::string broken = R"({"institutions": [ {"id": )";
  write_file(institutions_file(), broken);
  start();
  Json answer = m_probe->eval("launcher",
                              "try { await window.__HALVIX__.invoke('list'); return {resolved: true}; }"
                              "catch (message) { return {rejected: message}; }");
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  ASSERT_TRUE(answer["value"].contains("rejected")) << answer.dump();
  ASSERT_TRUE(answer["value"]["rejected"].is_string());
  EXPECT_FALSE(answer["value"]["rejected"].get<std::string>().empty());
  // take_link does not use the store and still works.
  Json link = m_probe->eval("launcher", "return await window.__HALVIX__.invoke('take_link');");
  EXPECT_TRUE(link.value("ok", false)) << link.dump();
  EXPECT_EQ(read_file(institutions_file()), broken);
}

// No "institutions.json" holds up or ends start-up: the launcher comes up and its list answers with the
// store's message, or with the list when the file is good.
TEST_F(Desktop, NoInstitutionsFileHoldsUpOrEndsStartUp) {
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> make;
    const char* rejection;  // null: the list is answered
  };
  const std::string huge_number_skipped = std::string(R"({"institutions":[],"x":1e400,"y":)") + std::string(400, '9') + "}";
  const Case cases[] = {
      {"a named pipe", [](const fs::path& file) { return ::mkfifo(file.c_str(), 0600) == 0; }, "not a regular file"},
      {"a sparse file of a terabyte",
       [](const fs::path& file) {
         write_file(file, "");
         return ::truncate(file.c_str(), off_t{1} << 40) == 0;
       },
       "Cannot allocate memory (os error 12)"},
      {"numbers beyond a double in unknown members",
       [&](const fs::path& file) {
         write_file(file, huge_number_skipped);
         return true;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case that needs the terabyte refused, which not every machine and build does.
    if (c.rejection != nullptr && std::string(c.rejection).starts_with("Cannot allocate")) {
      // This machine would promise the terabyte, and the host would then read it.
      if (read_file("/proc/sys/vm/overcommit_memory").starts_with("1")) continue;
#if defined(__SANITIZE_ADDRESS__)
      // AddressSanitizer ends a process whose operator new it cannot serve, where the standard library
      // throws: in a build with it the host would abort here instead of answering.
      continue;
#endif
    }
    fs::create_directories(data_dir());
    fs::remove(institutions_file());
    ASSERT_TRUE(c.make(institutions_file()));
    ASSERT_NO_FATAL_FAILURE(start());
    Json answer = m_probe->eval("launcher",
                                "try { return {resolved: await window.__HALVIX__.invoke('list')}; }"
                                " catch (message) { return {rejected: message}; }");
    ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
    if (c.rejection != nullptr) {
      EXPECT_EQ(answer["value"].value("rejected", Json()), c.rejection) << answer.dump();
    } else {
      EXPECT_EQ(answer["value"].value("resolved", Json()), Json::parse(R"({"institutions":[],"last":null})"));
    }
    ASSERT_TRUE(m_probe->request({{"op", "close"}, {"label", "launcher"}}).value("ok", false));
    EXPECT_EQ(m_host->wait_for_exit(), 0);
  }
}

// A write killed before its rename leaves its temporary file in the data folder; the next start removes
// it, and nothing else.
TEST_F(Desktop, LeftoversOfAKilledWriteAreGoneAfterTheNextStart) {
  const std::string list =
      std::string(R"({"institutions":[{"id":")") + k_uuid +
      R"(","server":"https://campus.example/","name":"Campus","accent":"#1a2b3c","logo":null,"managed":false}],"last":null})";
  write_file(institutions_file(), list);
  write_file(data_dir() / ".tmpQ7x2Lm", list);
  write_file(data_dir() / ".tmp9a8b7c", list.substr(0, 40));
  write_file(data_dir() / "x.tmpabcdef", "kept");
  write_file(data_dir() / ".tmpABCDEFG", "kept");
  start();
  EXPECT_FALSE(fs::exists(data_dir() / ".tmpQ7x2Lm"));
  EXPECT_FALSE(fs::exists(data_dir() / ".tmp9a8b7c"));
  EXPECT_EQ(read_file(data_dir() / "x.tmpabcdef"), "kept");
  EXPECT_EQ(read_file(data_dir() / ".tmpABCDEFG"), "kept");
  EXPECT_EQ(read_file(institutions_file()), list);
  Json answer = m_probe->eval("launcher", "return await window.__HALVIX__.invoke('list');");
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["value"]["institutions"].size(), 1U);
}

TEST_F(Desktop, ContentSecurityPolicyBlocksInlineScriptAndStyleButNotScriptStyles) {
  start();
  Json answer = m_probe->eval("launcher", R"JS(
    const script = document.createElement('script');
    script.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(script);
    const marked = document.createElement('div');
    marked.setAttribute('style', 'margin-left: 37px');
    document.body.appendChild(marked);
    const styled = document.createElement('div');
    styled.style.marginLeft = '41px';
    document.body.appendChild(styled);
    const sheet = document.createElement('style');
    sheet.textContent = 'body { margin-top: 53px !important; }';
    document.head.appendChild(sheet);
    await new Promise(resolve => setTimeout(resolve, 0));
    return {
      inline: window.__inlineRan === true,
      attribute: getComputedStyle(marked).marginLeft,
      property: getComputedStyle(styled).marginLeft,
      sheet: getComputedStyle(document.body).marginTop,
    };
  )JS");
  ASSERT_TRUE(answer.value("ok", false)) << answer.dump();
  EXPECT_EQ(answer["value"]["inline"], false);
  EXPECT_NE(answer["value"]["attribute"], "37px");
  EXPECT_EQ(answer["value"]["property"], "41px");
  EXPECT_NE(answer["value"]["sheet"], "53px");
}

TEST_F(Desktop, BridgeAnswersRefusalsWithTheShellsTexts) {
  start();
  Json built = m_probe->request({{"op", "build_window"}, {"label", "desktop-help"}, {"url", "/index.html"}});
  ASSERT_TRUE(built.value("ok", false)) << built.dump();
  ASSERT_TRUE(bridge_ready("desktop-help"));
  const std::string attempt = "try { return {resolved: await window.__HALVIX__.invoke(%s)}; }"
                              " catch (message) { return {rejected: message}; }";
  auto call = [&](const std::string& label, const std::string& arguments) {
    std::string script = attempt;
    script.replace(script.find("%s"), 2, arguments);
    return m_probe->eval(label, script)["value"];
  };
  struct Case {
    const char* label;
    const char* arguments;
    const char* rejection;  // null: must resolve
  };
  // A refusal quotes only the start of a command name that the page made huge.
  const std::string huge_name_refused =
      "command " + std::string(64, 'L') + "... is not allowed in window \"launcher\"";
  const Case cases[] = {
      {"launcher", "'L'.repeat(1024 * 1024)", huge_name_refused.c_str()},
      {"desktop-help", "'list'", "command list is not allowed in window \"desktop-help\""},
      {"desktop-help", "'take_link'", "command take_link is not allowed in window \"desktop-help\""},
      {"desktop-help", "'event.listen', {event: 'desktop-link'}",
       "command event.listen is not allowed in window \"desktop-help\""},
      {"launcher", "'event.emit', {event: 'desktop-link'}", "command event.emit is not allowed in window \"launcher\""},
      {"launcher", "'List'", "command List is not allowed in window \"launcher\""},
      {"launcher", "'connect', {id: 7}", "invalid argument id for command connect: expected a UUID string"},
      {"launcher", "'take_link', {pad: 'x'.repeat(17 * 1024 * 1024)}", "the command's arguments are too large"},
      {"launcher", "'take_link'", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.arguments);
    Json outcome = call(c.label, c.arguments);
    if (c.rejection != nullptr) {
      EXPECT_EQ(outcome.value("rejected", Json()), c.rejection) << outcome.dump();
    } else {
      EXPECT_TRUE(outcome.contains("resolved")) << outcome.dump();
    }
  }
}

TEST_F(Desktop, SecondLaunchRaisesTheLauncherWithoutASecondWindow) {
  start();
  ASSERT_TRUE(m_probe->request({{"op", "minimize"}, {"label", "launcher"}}).value("ok", false));
  EXPECT_EQ(launch_again(), 0);
  EXPECT_EQ(launch_again({"--some-argument", "https://example.org/"}), 0);
  Json windows = m_probe->windows();
  ASSERT_EQ(windows.size(), 1U) << windows.dump();
  EXPECT_EQ(windows[0]["label"], "launcher");
  EXPECT_TRUE(windows[0]["visible"].get<bool>());
  // The page was not reloaded: a mark left in it survives.
  ASSERT_TRUE(m_probe->eval("launcher", "window.__mark = 1; return true;").value("ok", false));
  EXPECT_EQ(launch_again(), 0);
  EXPECT_EQ(m_probe->eval("launcher", "return window.__mark === 1;")["value"], true);
}

TEST_F(Desktop, SecondLaunchReopensAClosedLauncher) {
  start();
  ASSERT_TRUE(m_probe->request({{"op", "build_window"}, {"label", "desktop-help"}, {"url", "/index.html"}})
                  .value("ok", false));
  ASSERT_TRUE(m_probe->request({{"op", "close"}, {"label", "launcher"}}).value("ok", false));
  ASSERT_TRUE(wait_until([&] { return m_probe->window("launcher").is_null(); }, e2e::k_step_deadline));
  EXPECT_EQ(launch_again(), 0);
  ASSERT_TRUE(bridge_ready("launcher"));
  EXPECT_EQ(m_probe->window("launcher")["url"], "halvix-app://localhost/index.html");
}

TEST_F(Desktop, DesktopLinkOfALaterLaunchReachesTheRunningCopy) {
  start();
  Json listening = m_probe->eval("launcher", R"JS(
    window.__links = [];
    await window.__HALVIX__.listen('desktop-link', event => window.__links.push(event.payload));
    return true;
  )JS");
  ASSERT_TRUE(listening.value("ok", false)) << listening.dump();
  EXPECT_EQ(launch_again({std::string("halvix://open/") + k_uuid}), 0);
  ASSERT_TRUE(wait_until([&] {
    Json seen = m_probe->eval("launcher", "return window.__links.length;");
    return seen.value("ok", false) && seen["value"].get<int>() >= 1;
  }, e2e::k_step_deadline));
  EXPECT_EQ(m_probe->windows().size(), 1U);
}

TEST_F(Desktop, LinksOfTheFirstLaunchAreKeptExactlyAsGiven) {
  const std::string link = std::string("halvix://open/") + k_uuid + "?from=desk#top";
  const std::string upper = "halvix://OPEN//x?y#z";
  start({link, upper, "https://example.org/"});
  Json urls = m_probe->request({{"op", "launch_urls"}});
  ASSERT_TRUE(urls.value("ok", false)) << urls.dump();
  // Only URLs of the link scheme count, in their order and spelling.
  EXPECT_EQ(urls["value"], Json::array({link, upper})) << urls.dump();
}

TEST_F(Desktop, LauncherStaysOnTheApplicationsOwnPages) {
  start();
  ASSERT_TRUE(m_probe->eval("launcher", "window.__mark = 1; location.href = 'https://127.0.0.1:9/'; return true;")
                  .value("ok", false));
  // A refused navigation leaves the page as it was; an allowed one would replace it within moments.
  bool left = wait_until(
      [&] {
        Json launcher = m_probe->window("launcher");
        Json mark = m_probe->eval("launcher", "return window.__mark === 1;");
        return launcher["url"] != "halvix-app://localhost/index.html" || mark["value"] != true;
      },
      3s);
  EXPECT_FALSE(left);
  // Another page of the asset origin is allowed and gets the bridge too.
  ASSERT_TRUE(m_probe->eval("launcher", "location.href = 'halvix-app://localhost/help.html'; return true;")
                  .value("ok", false));
  ASSERT_TRUE(wait_until([&] {
    return m_probe->window("launcher")["url"] == "halvix-app://localhost/help.html" &&
           bridge_ready("launcher");
  }));
  // A request for a new window opens none.
  m_probe->eval("launcher", "window.open('halvix-app://localhost/index.html'); return true;");
  EXPECT_EQ(m_probe->windows().size(), 1U);
}

TEST_F(Desktop, EachDataStoreKeepsItsOwnStorageAcrossWindows) {
  start();
  const std::string a = "0123456789abcdef0123456789abcdef";
  const std::string b = "fedcba9876543210fedcba9876543210";
  auto open = [&](const std::string& label, const std::string& store) {
    Json built = m_probe->request({{"op", "build_window"}, {"label", label}, {"url", "/help.html"}, {"store", store}});
    ASSERT_TRUE(built.value("ok", false)) << built.dump();
    ASSERT_TRUE(bridge_ready(label));
  };
  auto stored = [&](const std::string& label) {
    return m_probe->eval(label, "return localStorage.getItem('who');")["value"];
  };
  open("institution-a", a);
  open("institution-b", b);
  ASSERT_TRUE(m_probe->eval("institution-a", "localStorage.setItem('who', 'a'); return true;").value("ok", false));
  EXPECT_EQ(stored("institution-a"), "a");
  EXPECT_TRUE(stored("institution-b").is_null());
  EXPECT_TRUE(stored("launcher").is_null());
  // A new window on the same store finds what the closed one left.
  ASSERT_TRUE(m_probe->request({{"op", "close"}, {"label", "institution-a"}}).value("ok", false));
  ASSERT_TRUE(wait_until([&] { return m_probe->window("institution-a").is_null(); }, e2e::k_step_deadline));
  open("institution-a", a);
  EXPECT_EQ(stored("institution-a"), "a");
}

TEST_F(Desktop, EventsReachTheirListenersUntilUnlistened) {
  start();
  Json listening = m_probe->eval("launcher", R"JS(
    window.__got = [];
    window.__stop = await window.__HALVIX__.listen('desktop-menu-action', e => window.__got.push([e.event, e.payload]));
    await window.__HALVIX__.listen('navigation-blocked', e => window.__got.push([e.event, e.payload]));
    return true;
  )JS");
  ASSERT_TRUE(listening.value("ok", false)) << listening.dump();
  auto emit = [&](const std::string& event, const Json& payload) {
    return m_probe->request({{"op", "emit"}, {"label", "launcher"}, {"event", event}, {"payload", payload}});
  };
  auto got = [&] { return m_probe->eval("launcher", "return window.__got;")["value"]; };
  ASSERT_TRUE(emit("desktop-menu-action", nullptr).value("ok", false));
  ASSERT_TRUE(emit("navigation-blocked", {{"quote", "\"'</script>\u2028"}}).value("ok", false));
  ASSERT_TRUE(wait_until([&] { return got().size() == 2; }, e2e::k_step_deadline)) << got().dump();
  EXPECT_EQ(got()[0], Json::array({"desktop-menu-action", nullptr}));
  EXPECT_EQ(got()[1], Json::array({"navigation-blocked", {{"quote", "\"'</script>\u2028"}}}));
  // After unlistening, and for an event nobody listens to, nothing more arrives.
  ASSERT_TRUE(m_probe->eval("launcher", "await window.__stop(); return true;").value("ok", false));
  ASSERT_TRUE(emit("desktop-menu-action", nullptr).value("ok", false));
  ASSERT_TRUE(emit("desktop-link", nullptr).value("ok", false));
  ASSERT_TRUE(emit("navigation-blocked", 3).value("ok", false));
  ASSERT_TRUE(wait_until([&] { return got().size() == 3; }, e2e::k_step_deadline)) << got().dump();
  EXPECT_EQ(got()[2], Json::array({"navigation-blocked", 3}));
  // An event for a window that does not exist fails.
  EXPECT_FALSE(m_probe->request({{"op", "emit"}, {"label", "nowhere"}, {"event", "desktop-link"}}).value("ok", true));
}

TEST_F(Desktop, NotificationsReachTheSessionsNotificationService) {
  start();
  // dbus-monitor shows the call to the desktop's notification service, whether or not a server answers it.
  // GNotification picks its backend (the desktop portal here, org.freedesktop.Notifications or
  // org.gtk.Notifications elsewhere), so every method call is watched for the notification's texts.
  const fs::path seen = m_root / "monitor.txt";
  Process monitor({"dbus-monitor", "--session", "type='method_call'"},
                  environment(), seen);
  ASSERT_TRUE(monitor.started());
  ASSERT_TRUE(wait_until([&] { return read_file(seen).find("NameLost") != std::string::npos; }))
      << "dbus-monitor did not start monitoring";
  Json shown = m_probe->request({{"op", "notify"}, {"title", "Download complete"}, {"body", "Your Halvix file is ready."}});
  ASSERT_TRUE(shown.value("ok", false)) << shown.dump();
  ASSERT_TRUE(wait_until([&] {
    std::string text = read_file(seen);
    return text.find("Download complete") != std::string::npos &&
           text.find("Your Halvix file is ready.") != std::string::npos;
  })) << read_file(seen);
}

// A host that crashes mid-test must show as that test's failure, not end the test program (writing to
// the closed probe connection would raise SIGPIPE).
TEST_F(Desktop, HostThatCrashesMidTestIsAReportedFailure) {
  start();
  // SIGKILL stands for any crash, and leaves no core file behind.
  ASSERT_TRUE(m_host->signal(SIGKILL));
  ASSERT_TRUE(wait_until([&] { return m_host->end_signal().has_value(); }, e2e::k_step_deadline));
  Json answer = m_probe->request({{"op", "windows"}});
  EXPECT_FALSE(answer.value("ok", true)) << answer.dump();
  EXPECT_FALSE(answer.value("error", "").empty()) << answer.dump();
  EXPECT_NONFATAL_FAILURE(check_host(), "the host ended with signal 9");
  m_host.reset();
}

TEST_F(Desktop, ClosingTheLastWindowEndsWithExitCodeZero) {
  start();
  ASSERT_TRUE(m_probe->request({{"op", "close"}, {"label", "launcher"}}).value("ok", false));
  EXPECT_EQ(m_host->wait_for_exit(), 0);
}

}  // namespace
