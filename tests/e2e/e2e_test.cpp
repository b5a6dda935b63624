// End-to-end tests: the real application under Xvfb and a private D-Bus session (see CMakeLists.txt),
// with a private HOME and XDG folders, driven through its real web views by the test probe of
// halvix-desktop-e2e. A second launch uses the product binary itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto k_deadline = 60s;
constexpr const char* k_uuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Polls `condition` until it holds or the deadline passes; the pause between polls is only pacing.
bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration deadline = k_deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A child process with the test's private environment.
class Process {
 public:
  // `output`, when given, receives the process's standard output.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& var : env) vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);
    if (posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), vars.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (m_pid > 0 && !m_status) {
      kill(m_pid, SIGTERM);
      if (!wait_for_exit(10s)) {
        kill(m_pid, SIGKILL);
        wait_for_exit(10s);
      }
    }
  }
  [[nodiscard]] bool started() const { return m_pid > 0; }
  // The exit code once the process ended within the deadline; none otherwise (or after a signal).
  std::optional<int> wait_for_exit(std::chrono::steady_clock::duration deadline = k_deadline) {
    wait_until([this] { return poll_exit(); }, deadline);
    if (m_status && WIFEXITED(*m_status)) return WEXITSTATUS(*m_status);
    return std::nullopt;
  }
  bool poll_exit() {
    if (m_status) return true;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
    return m_status.has_value();
  }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// One connection to the probe of a running host.
class Probe {
 public:
  bool connect(const fs::path& path) {
    return wait_until([&] {
      if (m_fd >= 0) ::close(m_fd);
      m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    });
  }
  ~Probe() {
    if (m_fd >= 0) ::close(m_fd);
  }
  // The probe's answer, or an object with "ok": false and the reason.
  Json request(const Json& message) {
    std::string line = message.dump() + "\n";
    if (::write(m_fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return lost("write failed");
    auto end = std::chrono::steady_clock::now() + k_deadline;
    for (;;) {
      if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
        std::string answer = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        return Json::parse(answer, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return lost("no answer before the deadline");
      pollfd fd{m_fd, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t got = ::read(m_fd, chunk, sizeof chunk);
      if (got <= 0) return lost("connection closed");
      m_buffer.append(chunk, static_cast<std::size_t>(got));
    }
  }
  Json windows() { return request({{"op", "windows"}}).value("value", Json::array()); }
  Json eval(const std::string& label, const std::string& script) {
    return request({{"op", "eval"}, {"label", label}, {"script", script}});
  }

 private:
  static Json lost(const char* why) { return Json{{"ok", false}, {"error", why}}; }
  int m_fd = -1;
  std::string m_buffer;
};

Json find_window(const Json& windows, const std::string& label) {
  for (const auto& window : windows) {
    if (window.value("label", "") == label) return window;
  }
  return nullptr;
}

// A private home, a host started in it, and its probe.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "no display: run through ctest, which starts Xvfb and a D-Bus session";
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session bus";
    char pattern[] = "/tmp/halvix-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    for (const char* dir : {"home", "data", "config", "cache", "state", "runtime"}) fs::create_directories(m_root / dir);
    fs::permissions(m_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    m_probe.reset();
    m_host.reset();
    if (!m_root.empty()) {
      std::error_code ignored;
      fs::remove_all(m_root, ignored);
    }
  }

  fs::path data_dir() const { return m_root / "data" / "io.veltrano.halvix.desktop"; }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {
        "HOME=" + (m_root / "home").string(),
        "XDG_DATA_HOME=" + (m_root / "data").string(),
        "XDG_CONFIG_HOME=" + (m_root / "config").string(),
        "XDG_CACHE_HOME=" + (m_root / "cache").string(),
        "XDG_STATE_HOME=" + (m_root / "state").string(),
        "XDG_RUNTIME_DIR=" + (m_root / "runtime").string(),
        "HALVIX_E2E_PROBE=" + (m_root / "probe.sock").string(),
        "GDK_BACKEND=x11",
        "LANG=C.UTF-8",
        // The GL shader cache would otherwise be written into the private folders while they are removed.
        "MESA_SHADER_CACHE_DISABLE=true",
        // No accessibility bus: nothing here reads it, and it would start its own daemons in the session.
        "GTK_A11Y=none",
    };
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  // Starts the host and waits until the launcher page has loaded and installed its bridge.
  void start(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv{HALVIX_E2E_HOST};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    m_host = std::make_unique<Process>(argv, environment());
    ASSERT_TRUE(m_host->started());
    m_probe = std::make_unique<Probe>();
    ASSERT_TRUE(m_probe->connect(m_root / "probe.sock")) << "the host's probe never listened";
    ASSERT_TRUE(page_ready("launcher")) << "the launcher page did not load";
  }

  bool page_ready(const std::string& label) {
    return wait_until([&] {
      Json window = find_window(m_probe->windows(), label);
      if (window.is_null() || window.value("loading", true)) return false;
      Json ready = m_probe->eval(label, "return document.readyState === 'complete' && !!window.__HALVIX__;");
      return ready.value("ok", false) && ready["value"] == true;
    });
  }

  // Runs the product binary as a second launch in the same session; its exit code.
  std::optional<int> launch_again(const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv{HALVIX_PRODUCT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Process second(argv, environment());
    if (!second.started()) return std::nullopt;
    return second.wait_for_exit();
  }

  fs::path m_root;
  std::unique_ptr<Process> m_host;
  std::unique_ptr<Probe> m_probe;
};

TEST_F(Desktop, LauncherWindowShowsTheLauncherPageAtItsSize) {
  start();
  Json launcher = find_window(m_probe->windows(), "launcher");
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
  write_file(data_dir() / "institutions.json", institutions);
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
  write_file(data_dir() / "institutions.json", broken);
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
  EXPECT_EQ(read_file(data_dir() / "institutions.json"), broken);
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
  ASSERT_TRUE(page_ready("desktop-help"));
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
  const Case cases[] = {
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
  ASSERT_TRUE(wait_until([&] { return find_window(m_probe->windows(), "launcher").is_null(); }));
  EXPECT_EQ(launch_again(), 0);
  ASSERT_TRUE(page_ready("launcher"));
  EXPECT_EQ(find_window(m_probe->windows(), "launcher")["url"], "halvix-app://localhost/index.html");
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
  EXPECT_TRUE(wait_until([&] {
    Json seen = m_probe->eval("launcher", "return window.__links.length;");
    return seen.value("ok", false) && seen["value"].get<int>() >= 1;
  }));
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
        Json launcher = find_window(m_probe->windows(), "launcher");
        Json mark = m_probe->eval("launcher", "return window.__mark === 1;");
        return launcher["url"] != "halvix-app://localhost/index.html" || mark["value"] != true;
      },
      3s);
  EXPECT_FALSE(left);
  // Another page of the asset origin is allowed and gets the bridge too.
  ASSERT_TRUE(m_probe->eval("launcher", "location.href = 'halvix-app://localhost/help.html'; return true;")
                  .value("ok", false));
  EXPECT_TRUE(wait_until([&] {
    return find_window(m_probe->windows(), "launcher")["url"] == "halvix-app://localhost/help.html" &&
           page_ready("launcher");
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
    ASSERT_TRUE(page_ready(label));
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
  ASSERT_TRUE(wait_until([&] { return find_window(m_probe->windows(), "institution-a").is_null(); }));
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
  ASSERT_TRUE(wait_until([&] { return got().size() == 2; })) << got().dump();
  EXPECT_EQ(got()[0], Json::array({"desktop-menu-action", nullptr}));
  EXPECT_EQ(got()[1], Json::array({"navigation-blocked", {{"quote", "\"'</script>\u2028"}}}));
  // After unlistening, and for an event nobody listens to, nothing more arrives.
  ASSERT_TRUE(m_probe->eval("launcher", "await window.__stop(); return true;").value("ok", false));
  ASSERT_TRUE(emit("desktop-menu-action", nullptr).value("ok", false));
  ASSERT_TRUE(emit("desktop-link", nullptr).value("ok", false));
  ASSERT_TRUE(emit("navigation-blocked", 3).value("ok", false));
  ASSERT_TRUE(wait_until([&] { return got().size() == 3; })) << got().dump();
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
  EXPECT_TRUE(wait_until([&] {
    std::string text = read_file(seen);
    return text.find("Download complete") != std::string::npos &&
           text.find("Your Halvix file is ready.") != std::string::npos;
  })) << read_file(seen);
}

TEST_F(Desktop, ClosingTheLastWindowEndsWithExitCodeZero) {
  start();
  ASSERT_TRUE(m_probe->request({{"op", "close"}, {"label", "launcher"}}).value("ok", false));
  EXPECT_EQ(m_host->wait_for_exit(), 0);
}

}  // namespace
