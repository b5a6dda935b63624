// End-to-end tests of the native menu bar: the real host under Xvfb and a private D-Bus session, its menu
// items chosen through the application's GAction group (what the menu bar itself activates), and the
// outcome read back through the test probe.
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

// Polls `condition` until it holds or the deadline passes; the pause between polls is only pacing.
bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::duration deadline = k_deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// The host process, ended with SIGTERM (then SIGKILL) unless it ended by itself.
class Host {
 public:
  explicit Host(const std::vector<std::string>& env) {
    std::vector<char*> args{const_cast<char*>(HALVIX_E2E_HOST), nullptr};
    std::vector<char*> vars;
    for (const auto& var : env) vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);
    if (posix_spawn(&m_pid, HALVIX_E2E_HOST, nullptr, nullptr, args.data(), vars.data()) != 0) m_pid = -1;
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    if (m_pid <= 0 || m_status) return;
    kill(m_pid, SIGTERM);
    if (!wait_for_exit(10s)) {
      kill(m_pid, SIGKILL);
      wait_for_exit(10s);
    }
  }
  [[nodiscard]] bool started() const { return m_pid > 0; }
  // The exit code once the process ended within the deadline; none otherwise.
  std::optional<int> wait_for_exit(std::chrono::steady_clock::duration deadline = k_deadline) {
    wait_until(
        [this] {
          int status = 0;
          if (!m_status && waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
          return m_status.has_value();
        },
        deadline);
    if (m_status && WIFEXITED(*m_status)) return WEXITSTATUS(*m_status);
    return std::nullopt;
  }

 private:
  pid_t m_pid = -1;
  std::optional<int> m_status;
};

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
  Json window(const std::string& label) {
    for (const auto& window : request({{"op", "windows"}}).value("value", Json::array())) {
      if (window.value("label", "") == label) return window;
    }
    return nullptr;
  }
  Json actions() { return request({{"op", "actions"}}).value("value", Json()); }
  bool activate(const std::string& action) {
    return request({{"op", "activate"}, {"action", action}}).value("ok", false);
  }
  bool focus(const std::string& label) { return request({{"op", "focus"}, {"label", label}}).value("ok", false); }

 private:
  static Json lost(const char* why) { return Json{{"ok", false}, {"error", why}}; }
  int m_fd = -1;
  std::string m_buffer;
};

class MenuBar : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
      GTEST_SKIP() << "no display: run through ctest, which starts Xvfb and a D-Bus session";
    }
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session bus";
    char pattern[] = "/tmp/halvix-menu-e2e-XXXXXX";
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
    ASSERT_TRUE(m_probe.connect(m_root / "probe.sock")) << "the host's probe never listened";
    ASSERT_TRUE(wait_until([&] {
      Json launcher = m_probe.window("launcher");
      return !launcher.is_null() && !launcher.value("loading", true);
    })) << "the launcher page did not load";
  }
  void TearDown() override {
    m_host.reset();
    if (!m_root.empty()) {
      std::error_code ignored;
      fs::remove_all(m_root, ignored);
    }
  }

  // Whether the custom item's action is enabled; null when there is no such action.
  Json enabled(const std::string& id) {
    Json actions = m_probe.actions();
    const std::string name = "menu." + id;
    if (!actions.is_object() || !actions["actions"].contains(name)) return nullptr;
    return actions["actions"][name];
  }
  bool focus(const std::string& label) {
    return m_probe.focus(label) && wait_until([&] { return m_probe.window(label).value("active", false); });
  }

  fs::path m_root;
  std::unique_ptr<Host> m_host;
  Probe m_probe;
};

TEST_F(MenuBar, EveryWindowShowsTheBarWithItsSevenSubmenus) {
  Json actions = m_probe.actions();
  ASSERT_TRUE(actions.is_object());
  EXPECT_EQ(actions["menubar"], Json::array({"Halvix Desktop", "File", "Institution", "Edit", "View", "Window", "Help"}));
  for (const char* id : {"quit", "close", "add", "switch", "manage", "reload", "zoom-in", "zoom-out", "zoom-reset",
                         "fullscreen", "minimize", "maximize", "show-institutions", "docs", "report", "updates"}) {
    EXPECT_EQ(enabled(id), true) << id;
  }
  EXPECT_EQ(enabled("print"), false);
  EXPECT_EQ(enabled("disconnect"), false);
  EXPECT_EQ(m_probe.window("launcher")["show_menubar"], true);
  // The standard items have the shell's own actions; choosing them opens no window of the program's and
  // leaves the application answering.
  ASSERT_TRUE(focus("launcher"));
  for (const char* action : {"shell.about", "shell.select-all", "shell.copy", "shell.undo", "shell.redo",
                             "shell.bring-all-to-front"}) {
    EXPECT_TRUE(m_probe.activate(action)) << action;
  }
  Json windows = m_probe.request({{"op", "windows"}});
  ASSERT_TRUE(windows.value("ok", false));
  EXPECT_EQ(windows["value"].size(), 1U) << windows.dump();
}

TEST_F(MenuBar, ZoomActsOnTheFocusedWindowInTenPercentSteps) {
  ASSERT_TRUE(focus("launcher"));
  auto zoom = [&] { return m_probe.window("launcher").value("zoom", 0.0); };
  ASSERT_TRUE(m_probe.activate("menu.zoom-in"));
  ASSERT_TRUE(m_probe.activate("menu.zoom-in"));
  EXPECT_TRUE(wait_until([&] { return std::abs(zoom() - 1.2) < 1e-9; })) << zoom();
  ASSERT_TRUE(m_probe.activate("menu.zoom-out"));
  EXPECT_TRUE(wait_until([&] { return std::abs(zoom() - 1.1) < 1e-9; })) << zoom();
  ASSERT_TRUE(m_probe.activate("menu.zoom-reset"));
  EXPECT_TRUE(wait_until([&] { return zoom() == 1.0; })) << zoom();
}

TEST_F(MenuBar, PrintAndDisconnectFollowTheFocusedInstitutionWindow) {
  Json built = m_probe.request({{"op", "build_window"},
                                {"label", "institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
                                {"url", "/help.html"}});
  ASSERT_TRUE(built.value("ok", false)) << built.dump();
  ASSERT_TRUE(focus("institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"));
  EXPECT_TRUE(wait_until([&] { return enabled("print") == true && enabled("disconnect") == true; }));
  ASSERT_TRUE(focus("launcher"));
  EXPECT_TRUE(wait_until([&] { return enabled("print") == false && enabled("disconnect") == false; }));
  // "Disconnect This Window" does nothing while the launcher has focus (the action runs before the probe
  // answers); from the institution window it closes that window.
  ASSERT_TRUE(m_probe.activate("menu.disconnect"));
  EXPECT_FALSE(m_probe.window("institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").is_null());
  EXPECT_FALSE(m_probe.window("launcher").is_null());
  ASSERT_TRUE(focus("institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"));
  ASSERT_TRUE(m_probe.activate("menu.disconnect"));
  EXPECT_TRUE(wait_until([&] { return m_probe.window("institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").is_null(); }));
  EXPECT_FALSE(m_probe.window("launcher").is_null());
}

TEST_F(MenuBar, InstitutionItemsReachTheLauncherPageThroughTheQueue) {
  Json listening = m_probe.request({{"op", "eval"}, {"label", "launcher"}, {"script", R"JS(
    window.__menuEvents = 0;
    await window.__HALVIX__.listen('desktop-menu-action', () => { window.__menuEvents += 1; });
    return true;
  )JS"}});
  ASSERT_TRUE(listening.value("ok", false)) << listening.dump();
  // Chosen while the launcher is minimized: the action brings it back and announces itself.
  ASSERT_TRUE(m_probe.request({{"op", "minimize"}, {"label", "launcher"}}).value("ok", false));
  ASSERT_TRUE(m_probe.activate("menu.switch"));
  EXPECT_TRUE(wait_until([&] {
    Json seen = m_probe.request({{"op", "eval"}, {"label", "launcher"}, {"script", "return window.__menuEvents;"}});
    return seen.value("ok", false) && seen["value"] == 1;
  }));
  EXPECT_TRUE(m_probe.window("launcher").value("visible", false));
}

TEST_F(MenuBar, QuitEndsTheApplicationWithExitCodeZero) {
  ASSERT_TRUE(m_probe.activate("menu.quit"));
  EXPECT_EQ(m_host->wait_for_exit(), 0);
}

}  // namespace
