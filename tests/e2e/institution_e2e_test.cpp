// End-to-end tests of institution windows: the real application (halvix-desktop-e2e) under Xvfb and a
// private D-Bus session, against an HTTPS institution server on 127.0.0.1 whose certificate comes from a
// test CA that tests/support/with_test_ca made trusted for this process and its children. The launcher
// page is driven through the bridge exactly as its own script calls it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "https_server.h"
#include "test_ca.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::HttpsServer;
using test_support::ServerReply;
using test_support::ServerRequest;

constexpr auto k_deadline = 60s;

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

// The host process with the test's private environment; stopped when the test ends.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> vars;
    for (const auto& var : env) vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);
    if (posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), vars.data()) != 0) m_pid = -1;
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    if (!wait_for_exit(10s)) {
      kill(m_pid, SIGKILL);
      wait_for_exit(10s);
    }
  }
  [[nodiscard]] bool started() const { return m_pid > 0; }

 private:
  bool wait_for_exit(std::chrono::steady_clock::duration deadline) {
    return wait_until(
        [this] {
          int status = 0;
          return waitpid(m_pid, &status, WNOHANG) == m_pid;
        },
        deadline);
  }
  pid_t m_pid = -1;
};

// One connection to the probe of the running host.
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

std::string html(const std::string& title) {
  return "<!doctype html><html><head><title>" + title + "</title></head><body><p id=\"page\">" + title +
         "</p></body></html>";
}

ServerReply page(const std::string& title) {
  return {.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = html(title)};
}

// An institution server publishing a discovery document that approves `localhost` on the same port as
// a sign-in origin (the server itself is 127.0.0.1, so that is another origin), a sign-in page, a
// home page and two files offered for download.
class InstitutionServer {
 public:
  static std::expected<std::unique_ptr<InstitutionServer>, std::string> start() {
    const auto& ca = test_support::trusted_test_ca();
    if (!ca) return std::unexpected(ca.error());
    auto certificate = ca->issue({"localhost"}, {"127.0.0.1"});
    if (!certificate) return std::unexpected(certificate.error());
    auto made = std::make_unique<InstitutionServer>();
    auto* self = made.get();
    auto attachment = [](const std::string& name, const std::string& body) {
      return [name, body](const ServerRequest&) {
        return ServerReply{.status = 200,
                           .headers = {{"Content-Type", "text/plain"},
                                       {"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                           .body = body};
      };
    };
    auto server = HttpsServer::start(
        *certificate,
        {
            {"/.well-known/halvix-desktop",
             [self](const ServerRequest&) {
               Json document = {
                   {"application", "halvix"},
                   {"protocol", 1},
                   {"minimum_client_version", "0.1.0"},
                   {"login_path", "/sign-in"},
                   {"name", "E2E Campus"},
                   {"accent", "#12ab9f"},
                   {"sso_origins", {"https://localhost:" + std::to_string(self->m_server->port())}},
               };
               return ServerReply{.status = 200,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = document.dump()};
             }},
            {"/sign-in", [](const ServerRequest&) { return page("Sign in"); }},
            {"/home", [](const ServerRequest&) { return page("Home"); }},
            {"/files/report.txt", attachment("report.txt", "quarterly report")},
            {"/files/taken.txt", attachment("taken.txt", "from the server")},
        });
    if (!server) return std::unexpected(server.error());
    made->m_server = std::move(*server);
    return made;
  }

  [[nodiscard]] std::string url() const { return m_server->url(); }  // "https://127.0.0.1:<port>/"
  [[nodiscard]] int port() const { return m_server->port(); }
  [[nodiscard]] std::size_t requests(std::string_view path) const { return m_server->requests_for(path).size(); }
  [[nodiscard]] std::size_t discovery_requests() const { return requests("/.well-known/halvix-desktop"); }

 private:
  std::unique_ptr<HttpsServer> m_server;
};

class InstitutionWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "no display: run through ctest, which starts Xvfb and a D-Bus session";
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session bus";
    auto server = InstitutionServer::start();
    if (!server) GTEST_SKIP() << "no trusted institution server: " << server.error();
    m_server = std::move(*server);

    char pattern[] = "/tmp/halvix-e2e-institution-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    for (const char* dir : {"home/Downloads", "data", "config", "cache", "state", "runtime"}) {
      fs::create_directories(m_root / dir);
    }
    fs::permissions(m_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    start();
  }
  void TearDown() override {
    m_probe.reset();
    m_host.reset();
    m_server.reset();
    if (!m_root.empty()) {
      std::error_code ignored;
      fs::remove_all(m_root, ignored);
    }
  }

  fs::path institutions_file() const { return m_root / "data" / "io.veltrano.halvix.desktop" / "institutions.json"; }
  fs::path downloads() const { return m_root / "home" / "Downloads"; }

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
        "MESA_SHADER_CACHE_DISABLE=true",
        "GTK_A11Y=none",
        // The verification client and the web view both talk to the server on 127.0.0.1 directly.
        "no_proxy=127.0.0.1,localhost",
        "NO_PROXY=127.0.0.1,localhost",
    };
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  void start() {
    m_host = std::make_unique<Process>(std::vector<std::string>{HALVIX_E2E_HOST}, environment());
    ASSERT_TRUE(m_host->started());
    m_probe = std::make_unique<Probe>();
    ASSERT_TRUE(m_probe->connect(m_root / "probe.sock")) << "the host's probe never listened";
    ASSERT_TRUE(page_ready("launcher")) << "the launcher page did not load";
    // Count the launcher's "navigation-blocked" events beside whatever the page itself does with them.
    Json listening = m_probe->eval("launcher", R"JS(
      window.__blocked = 0;
      await window.__HALVIX__.listen('navigation-blocked', () => { window.__blocked += 1; });
      return true;
    )JS");
    ASSERT_TRUE(listening.value("ok", false)) << listening.dump();
  }

  bool page_ready(const std::string& label) {
    return wait_until([&] {
      Json window = find_window(m_probe->windows(), label);
      if (window.is_null() || window.value("loading", true)) return false;
      Json ready = m_probe->eval(label, "return document.readyState === 'complete';");
      return ready.value("ok", false) && ready["value"] == true;
    });
  }

  // Calls a launcher command as the page does; {"resolved": value} or {"rejected": message}.
  Json invoke(const std::string& command, const Json& arguments) {
    Json answer = m_probe->eval(
        "launcher", "try { return {resolved: await window.__HALVIX__.invoke(" + Json(command).dump() + ", " +
                        arguments.dump() + ")}; } catch (message) { return {rejected: message}; }");
    EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
    return answer.value("value", Json());
  }

  int blocked() {
    Json count = m_probe->eval("launcher", "return window.__blocked;");
    return count.value("ok", false) ? count["value"].get<int>() : -1;
  }

  std::string window_url(const std::string& label) {
    Json window = find_window(m_probe->windows(), label);
    return window.is_null() ? std::string() : window.value("url", "");
  }

  // Saves the server's address from the launcher and waits for its window's sign-in page.
  std::string save_and_open() {
    Json saved = invoke("save", {{"address", m_server->url()}, {"id", nullptr}});
    EXPECT_TRUE(saved.contains("resolved")) << saved.dump();
    if (!saved.contains("resolved")) return {};
    EXPECT_TRUE(saved["resolved"]["open_error"].is_null()) << saved.dump();
    std::string id = saved["resolved"].value("id", "");
    std::string label = "institution-" + id;
    EXPECT_TRUE(page_ready(label)) << "the institution window did not load";
    EXPECT_EQ(window_url(label), m_server->url() + "sign-in");
    return id;
  }

  std::unique_ptr<InstitutionServer> m_server;
  fs::path m_root;
  std::unique_ptr<Process> m_host;
  std::unique_ptr<Probe> m_probe;
};

TEST_F(InstitutionWindows, SaveOpensConnectRaisesRemoveCloses) {
  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const std::string label = "institution-" + id;
  Json window = find_window(m_probe->windows(), label);
  EXPECT_EQ(window["title"], "E2E Campus \u00B7 Halvix");
  EXPECT_EQ(window["width"], 1240);
  EXPECT_EQ(window["height"], 820);
  EXPECT_NE(read_file(institutions_file()).find(id), std::string::npos);
  EXPECT_EQ(m_server->discovery_requests(), 1u);

  // Connecting to the open window makes no request and does not reload its page.
  ASSERT_TRUE(m_probe->eval(label, "window.__mark = 1; return true;").value("ok", false));
  Json connected = invoke("connect", {{"id", id}});
  EXPECT_EQ(connected, Json({{"resolved", nullptr}})) << connected.dump();
  EXPECT_EQ(m_server->discovery_requests(), 1u);
  EXPECT_EQ(m_probe->eval(label, "return window.__mark === 1;")["value"], true);
  EXPECT_EQ(m_probe->windows().size(), 2u);

  // Removing closes the window after rewriting the file.
  Json removed = invoke("remove", {{"id", id}});
  EXPECT_EQ(removed, Json({{"resolved", nullptr}})) << removed.dump();
  EXPECT_TRUE(wait_until([&] { return find_window(m_probe->windows(), label).is_null(); }));
  EXPECT_EQ(read_file(institutions_file()).find(id), std::string::npos);
  EXPECT_EQ(Json::parse(read_file(institutions_file()))["institutions"], Json::array());

  // Connecting again to a removed institution finds nothing.
  EXPECT_EQ(invoke("connect", {{"id", id}}), Json({{"rejected", "This institution was not found."}}));
}

TEST_F(InstitutionWindows, NavigationStaysOnTheServerAndItsSignInOrigin) {
  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const std::string label = "institution-" + id;
  const std::string port = std::to_string(m_server->port());

  // Another origin (the same host on another port) is refused and reported to the launcher. The port is
  // one that the web engine does not block by itself, so the refusal is the window's own.
  const std::string other_port = std::to_string(m_server->port() == 65535 ? 65534 : m_server->port() + 1);
  const std::string elsewhere = "https://127.0.0.1:" + other_port + "/elsewhere";
  ASSERT_TRUE(m_probe->eval(label, "window.__mark = 1; location.href = " + Json(elsewhere).dump() + "; return true;")
                  .value("ok", false));
  EXPECT_TRUE(wait_until([&] { return blocked() >= 1; })) << "navigation-blocked never reached the launcher";
  EXPECT_EQ(m_probe->eval(label, "return window.__mark === 1;")["value"], true) << "the page was left";
  EXPECT_EQ(window_url(label), m_server->url() + "sign-in");

  // A link with a target to the server's own page opens in the same window, and no window appears.
  const int before = blocked();
  ASSERT_TRUE(m_probe->eval(label, "window.open('/home', '_blank'); return true;").value("ok", false));
  EXPECT_TRUE(wait_until([&] { return window_url(label) == m_server->url() + "home"; })) << window_url(label);
  EXPECT_EQ(m_probe->windows().size(), 2u);
  EXPECT_EQ(blocked(), before);
  // A link with a target takes the same road.
  ASSERT_TRUE(page_ready(label));
  ASSERT_TRUE(m_probe->eval(label, R"JS(
    const link = document.createElement('a');
    link.href = '/sign-in?from=link';
    link.target = '_blank';
    document.body.appendChild(link);
    link.click();
    return true;
  )JS").value("ok", false));
  EXPECT_TRUE(wait_until([&] { return window_url(label) == m_server->url() + "sign-in?from=link"; }))
      << window_url(label);
  EXPECT_EQ(m_probe->windows().size(), 2u);
  EXPECT_EQ(blocked(), before);

  // The same request to the approved sign-in origin is refused and reported, while navigating there is
  // allowed.
  ASSERT_TRUE(page_ready(label));
  const std::string sso = "https://localhost:" + port + "/sign-in";
  ASSERT_TRUE(m_probe->eval(label, "window.open(" + Json(sso).dump() + "); return true;").value("ok", false));
  EXPECT_TRUE(wait_until([&] { return blocked() == before + 1; }));
  EXPECT_EQ(m_probe->windows().size(), 2u);
  ASSERT_TRUE(m_probe->eval(label, "location.href = " + Json(sso).dump() + "; return true;").value("ok", false));
  EXPECT_TRUE(wait_until([&] { return window_url(label) == sso; })) << window_url(label);
  EXPECT_EQ(blocked(), before + 1);
}

TEST_F(InstitutionWindows, DownloadsLandInTheDownloadFolderWithoutReplacingAnything) {
  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const std::string label = "institution-" + id;
  write_file(downloads() / "taken.txt", "the user's own file");

  // One download at a time: the second navigation must not cancel the first before it was decided.
  ASSERT_TRUE(m_probe->eval(label, "location.href = '/files/taken.txt'; return true;").value("ok", false));
  ASSERT_TRUE(wait_until([&] { return m_server->requests("/files/taken.txt") == 1; }));
  ASSERT_TRUE(wait_until([&] { return !find_window(m_probe->windows(), label).value("loading", true); }));
  ASSERT_TRUE(m_probe->eval(label, "location.href = '/files/report.txt'; return true;").value("ok", false));
  EXPECT_TRUE(wait_until([&] { return read_file(downloads() / "report.txt") == "quarterly report"; }));
  EXPECT_EQ(read_file(downloads() / "taken.txt"), "the user's own file");
  // Nothing else was made up in the folder: no renamed copy, no partial file left behind.
  EXPECT_TRUE(wait_until([&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names == std::vector<std::string>{"report.txt", "taken.txt"};
  }));
}

}  // namespace
