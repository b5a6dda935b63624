// End-to-end tests of the help window: "Desktop Documentation" chosen through the real menu bar actions of
// halvix-desktop-e2e, under Xvfb and a private D-Bus session with no network, and the page inspected
// through the test probe.
#include <gtest/gtest.h>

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
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto k_deadline = 60s;
constexpr const char* k_help_url = "halvix-app://localhost/help.html";

// Polls `condition` until it holds or the deadline passes; the pause between polls is only pacing.
bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration deadline = k_deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The host process, ended with SIGTERM (then SIGKILL) when the test is done with it.
class Host {
 public:
  Host(const std::vector<std::string>& env) {
    std::vector<char*> args{const_cast<char*>(HALVIX_E2E_HOST), nullptr};
    std::vector<char*> vars;
    for (const auto& var : env) vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);
    if (posix_spawn(&m_pid, HALVIX_E2E_HOST, nullptr, nullptr, args.data(), vars.data()) != 0) m_pid = -1;
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    if (!exited(10s)) {
      kill(m_pid, SIGKILL);
      exited(10s);
    }
  }
  [[nodiscard]] bool started() const { return m_pid > 0; }

 private:
  bool exited(std::chrono::steady_clock::duration deadline) {
    int status = 0;
    return wait_until([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, deadline);
  }
  pid_t m_pid = -1;
};

// One connection to the probe: one JSON request per line, one answer per line.
class Probe {
 public:
  ~Probe() {
    if (m_fd >= 0) ::close(m_fd);
  }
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
  Json window(const std::string& label) {
    for (const auto& window : windows()) {
      if (window.value("label", "") == label) return window;
    }
    return nullptr;
  }
  // The value the script returned, or null when it failed.
  Json eval(const std::string& label, const std::string& script) {
    Json answer = request({{"op", "eval"}, {"label", label}, {"script", script}});
    return answer.value("ok", false) ? answer["value"] : Json();
  }
  // Chooses a menu item as the menu bar does: by activating its application action.
  bool menu(const std::string& id) {
    return request({{"op", "activate"}, {"action", "menu." + id}}).value("ok", false);
  }

 private:
  static Json lost(const char* why) { return Json{{"ok", false}, {"error", why}}; }
  int m_fd = -1;
  std::string m_buffer;
};

class HelpWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "no display: run through ctest, which starts Xvfb and a D-Bus session";
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session bus";
    char pattern[] = "/tmp/halvix-help-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    for (const char* dir : {"home", "data", "config", "cache", "state", "runtime"}) fs::create_directories(m_root / dir);
    fs::permissions(m_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);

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
    };
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    m_host = std::make_unique<Host>(env);
    ASSERT_TRUE(m_host->started());
    m_probe = std::make_unique<Probe>();
    ASSERT_TRUE(m_probe->connect(m_root / "probe.sock")) << "the host's probe never listened";
    ASSERT_TRUE(loaded("launcher")) << "the launcher page did not load";
  }
  void TearDown() override {
    m_probe.reset();
    m_host.reset();
    if (!m_root.empty()) {
      std::error_code ignored;
      fs::remove_all(m_root, ignored);
    }
  }

  bool loaded(const std::string& label) {
    return wait_until([&] {
      Json window = m_probe->window(label);
      if (window.is_null() || window.value("loading", true)) return false;
      return m_probe->eval(label, "return document.readyState === 'complete';") == true;
    });
  }
  // Opens the help window through the menu and waits until its page has loaded.
  void open_help() {
    ASSERT_TRUE(m_probe->menu("docs"));
    ASSERT_TRUE(loaded("desktop-help")) << m_probe->windows().dump();
  }
  // Whether the help page left its document within `within` (a refused navigation leaves it in place).
  bool left_page(std::chrono::steady_clock::duration within) {
    return wait_until(
        [&] {
          Json help = m_probe->window("desktop-help");
          return help["url"] != k_help_url || m_probe->eval("desktop-help", "return window.__mark === 1;") != true;
        },
        within);
  }

  fs::path m_root;
  std::unique_ptr<Host> m_host;
  std::unique_ptr<Probe> m_probe;
};

TEST_F(HelpWindow, OpensOnTheHelpPageWithTheBuiltInArticle) {
  open_help();
  Json help = m_probe->window("desktop-help");
  EXPECT_EQ(help["url"], k_help_url);
  EXPECT_EQ(help["title"], "Halvix Desktop Help");
  EXPECT_EQ(help["width"], 850);
  EXPECT_EQ(help["height"], 735);
  // The article arrived from the program: no network, no other page. Its typographic characters and
  // line breaks came through the script unchanged.
  Json article = m_probe->eval("desktop-help", R"JS(
    const main = document.getElementById('help-article');
    return {
      h1: main.querySelector('h1')?.textContent,
      h2: [...main.querySelectorAll('h2')].map(h => h.textContent),
      steps: main.querySelectorAll('ol > li').length,
      code: [...main.querySelectorAll('code')].map(c => c.textContent),
      text: main.textContent,
      html: main.innerHTML,
      header: document.querySelector('header.help-bar')?.textContent.replace(/\s+/g, ' ').trim(),
    };
  )JS");
  ASSERT_TRUE(article.is_object()) << m_probe->request({{"op", "windows"}}).dump();
  EXPECT_EQ(article["h1"], "Halvix Desktop application");
  EXPECT_EQ(article["h2"], Json::array({"Install and connect", "Switch or manage institutions",
                                        "Use the desktop menus", "Troubleshoot a connection"}));
  EXPECT_EQ(article["steps"], 5);
  ASSERT_EQ(article["code"].size(), 2u);
  EXPECT_EQ(article["code"][1], "/login/");
  const std::string text = article["text"];
  for (const char* piece : {"Verify & connect", "Institution \u2192 Switch Institution", "\u2318Q",
                            "The app can\u2019t verify the server."}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  EXPECT_NE(article["html"].get<std::string>().find("</h1>\n<p>"), std::string::npos);
  EXPECT_EQ(article["header"], "Halvix Desktop / Help");
  // One help window, beside the launcher.
  EXPECT_EQ(m_probe->windows().size(), 2u);
}

TEST_F(HelpWindow, SecondChoiceBringsTheSameWindowBackWithoutReloading) {
  open_help();
  ASSERT_EQ(m_probe->eval("desktop-help", "window.__mark = 1; return true;"), true);
  ASSERT_TRUE(m_probe->request({{"op", "minimize"}, {"label", "desktop-help"}}).value("ok", false));
  ASSERT_TRUE(m_probe->menu("docs"));
  EXPECT_TRUE(wait_until([&] { return m_probe->window("desktop-help").value("visible", false); }));
  EXPECT_EQ(m_probe->eval("desktop-help", "return window.__mark === 1;"), true);
  EXPECT_EQ(m_probe->windows().size(), 2u);
  // Closed, it is built anew at its first size.
  ASSERT_TRUE(m_probe->request({{"op", "close"}, {"label", "desktop-help"}}).value("ok", false));
  ASSERT_TRUE(wait_until([&] { return m_probe->window("desktop-help").is_null(); }));
  open_help();
  EXPECT_EQ(m_probe->eval("desktop-help", "return window.__mark === undefined;"), true);
  EXPECT_EQ(m_probe->window("desktop-help")["width"], 850);
}

TEST_F(HelpWindow, StaysOnItsPageAndOpensNoWindow) {
  open_help();
  ASSERT_EQ(m_probe->eval("desktop-help", "window.__mark = 1; return true;"), true);
  // Another embedded page, another origin, a link followed by a click: all refused without a word.
  for (const char* script : {
           "location.href = 'halvix-app://localhost/index.html'; return true;",
           "location.href = 'https://127.0.0.1:9/help.html'; return true;",
           "const a = document.createElement('a'); a.href = 'index.html'; document.body.append(a); a.click(); "
           "return true;",
       }) {
    SCOPED_TRACE(script);
    ASSERT_EQ(m_probe->eval("desktop-help", script), true);
    EXPECT_FALSE(left_page(3s));
  }
  // Neither a script nor a link with a target opens a window.
  m_probe->eval("desktop-help", "window.open('halvix-app://localhost/help.html'); return true;");
  m_probe->eval("desktop-help",
                "const a = document.createElement('a'); a.href = 'help.html'; a.target = '_blank'; "
                "document.body.append(a); a.click(); return true;");
  EXPECT_FALSE(wait_until([&] { return m_probe->windows().size() != 2; }, 2s)) << m_probe->windows().dump();
  // The page itself with a fragment stays allowed: the document is the same one.
  ASSERT_EQ(m_probe->eval("desktop-help", "location.href = 'help.html#troubleshoot'; return true;"), true);
  EXPECT_TRUE(wait_until([&] {
    return m_probe->window("desktop-help")["url"] == std::string(k_help_url) + "#troubleshoot";
  }));
  EXPECT_EQ(m_probe->eval("desktop-help", "return window.__mark === 1;"), true);
  // And with a query it loads the help page again, article and all.
  ASSERT_EQ(m_probe->eval("desktop-help", "location.href = 'help.html?again=1'; return true;"), true);
  EXPECT_TRUE(wait_until([&] {
    return m_probe->window("desktop-help")["url"] == std::string(k_help_url) + "?again=1" && loaded("desktop-help") &&
           m_probe->eval("desktop-help", "return document.querySelector('#help-article h1')?.textContent;") ==
               "Halvix Desktop application";
  }));
}

}  // namespace
