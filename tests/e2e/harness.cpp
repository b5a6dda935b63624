#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <variant>

#include <gio/gio.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cctype>
#include <map>

namespace e2e {

using namespace std::chrono_literals;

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

namespace {

// Appends one line about a finished wait to the file HALVIX_E2E_WAITS names, if it names one. Test programs
// that run at once may share the file: each line goes out in one write to a file opened for appending.
void log_wait(Clock::duration took, Clock::duration deadline, bool met, const std::source_location& where) {
  const char* path = std::getenv("HALVIX_E2E_WAITS");
  if (path == nullptr || *path == '\0') return;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  char line[1024];
  const int length = std::snprintf(line, sizeof line, "%.3f %.0f %s %s:%u\n", seconds(took), seconds(deadline),
                                   met ? "met" : "failed", fs::path(where.file_name()).filename().c_str(),
                                   static_cast<unsigned>(where.line()));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (length > 0) [[maybe_unused]] auto written = ::write(fd, line, static_cast<std::size_t>(std::min<int>(length, sizeof line - 1)));
  ::close(fd);
}

std::string seconds_text(Clock::duration deadline) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) + " s";
}

// Whether a start wait of this program has run out; later start waits then take the step limit.
std::atomic<bool> g_start_ran_out{false};

}  // namespace

bool wait_until(const std::function<bool()>& condition, Clock::duration deadline, std::source_location where) {
  const auto start = Clock::now();
  const auto end = start + deadline;
  bool met = false;
  while (!met && Clock::now() < end) {
    met = condition();
    if (!met) std::this_thread::sleep_for(50ms);
  }
  if (!met) met = condition();
  log_wait(Clock::now() - start, deadline, met, where);
  return met;
}

::testing::AssertionResult waited_for(const std::string& awaited, const std::function<bool()>& condition,
                                      Clock::duration deadline, std::source_location where) {
  if (wait_until(condition, deadline, where)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "waited " << seconds_text(deadline) << " for " << awaited;
}

Clock::duration start_deadline() { return g_start_ran_out ? Clock::duration(k_step_deadline) : Clock::duration(k_start_deadline); }

::testing::AssertionResult waited_for_start(const std::string& awaited, const std::function<bool()>& condition,
                                            std::source_location where) {
  const bool shortened = g_start_ran_out;
  auto result = waited_for(awaited, condition, start_deadline(), where);
  if (result) return result;
  g_start_ran_out = true;
  if (shortened) result << " (a start wait of an earlier case had already run out, so not the full start limit)";
  return result;
}

bool has_display() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

// --- Process ---

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output) {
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
  if (args[0] == nullptr || posix_spawnp(&m_pid, args[0], &actions, nullptr, args.data(), vars.data()) != 0) {
    m_pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Process::~Process() {
  if (m_pid <= 0 || poll_exit()) return;
  // Once the process has been collected its id may be another's, so SIGKILL only follows an unanswered
  // SIGTERM.
  kill(m_pid, SIGTERM);
  if (!wait_until([this] { return poll_exit(); }, 10s)) {
    kill(m_pid, SIGKILL);
    wait_until([this] { return poll_exit(); }, 10s);
  }
}

std::optional<int> Process::wait_for_exit(Clock::duration deadline) {
  if (m_pid <= 0) return std::nullopt;
  wait_until([this] { return poll_exit(); }, deadline);
  if (m_status && WIFEXITED(*m_status)) return WEXITSTATUS(*m_status);
  return std::nullopt;
}

std::optional<int> Process::end_signal() {
  if (m_pid <= 0 || !poll_exit() || !WIFSIGNALED(*m_status)) return std::nullopt;
  return WTERMSIG(*m_status);
}

bool Process::signal(int signal) {
  if (m_pid <= 0 || poll_exit()) return false;
  return ::kill(m_pid, signal) == 0;
}

bool Process::poll_exit() {
  if (m_status) return true;
  int status = 0;
  if (waitpid(m_pid, &status, WNOHANG) == m_pid) m_status = status;
  return m_status.has_value();
}

// --- Probe ---

Probe::~Probe() {
  if (m_fd >= 0) ::close(m_fd);
}

bool Probe::connect(const fs::path& socket, const std::function<bool()>& hopeless) {
  return waited_for_start("the probe to listen", [&] {
    if (hopeless && hopeless()) return true;
    if (m_fd >= 0) ::close(m_fd);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
    return ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }) && !(hopeless && hopeless());
}

Json Probe::request(const Json& message) {
  if (!m_lost.empty()) return lost(m_lost.c_str());
  std::string line = message.dump() + "\n";
  // send() with MSG_NOSIGNAL rather than write(): when the host has died, write() would raise SIGPIPE and
  // end the test program without a word; this way the request fails and the test reports it.
  for (std::size_t sent = 0; sent < line.size();) {
    const ssize_t n = ::send(m_fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return lost("the host is gone: the request could not be sent");
    sent += static_cast<std::size_t>(n);
  }
  auto end = Clock::now() + k_deadline;
  for (;;) {
    if (auto newline = m_buffer.find('\n'); newline != std::string::npos) {
      std::string answer = m_buffer.substr(0, newline);
      m_buffer.erase(0, newline + 1);
      return Json::parse(answer, nullptr, false);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      // Its answer may still come, and would then be taken for the answer to the next request: the
      // connection is of no more use.
      m_lost = "an earlier request had no answer within " + seconds_text(k_deadline) + ": " + message.dump().substr(0, 200);
      return lost(m_lost.c_str());
    }
    pollfd fd{m_fd, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t got = ::read(m_fd, chunk, sizeof chunk);
    if (got <= 0) return lost("the host is gone: the connection closed");
    m_buffer.append(chunk, static_cast<std::size_t>(got));
  }
}

Json Probe::windows() { return request({{"op", "windows"}}).value("value", Json::array()); }

Json Probe::window(const std::string& label) {
  for (const auto& window : windows()) {
    if (window.value("label", "") == label) return window;
  }
  return nullptr;
}

Json Probe::eval(const std::string& label, const std::string& script) {
  return request({{"op", "eval"}, {"label", label}, {"script", script}});
}

Json Probe::eval_value(const std::string& label, const std::string& script) {
  Json answer = eval(label, script);
  return answer.value("ok", false) ? answer["value"] : Json();
}

bool Probe::activate(const std::string& action) {
  return request({{"op", "activate"}, {"action", action}}).value("ok", false);
}

Json Probe::actions() { return request({{"op", "actions"}}).value("value", Json()); }

bool Probe::focus(const std::string& label) { return request({{"op", "focus"}, {"label", label}}).value("ok", false); }

Json Probe::lost(const char* why) { return Json{{"ok", false}, {"error", why}}; }

// --- HostTest ---

HostTest::HostTest(std::string name, std::vector<std::string> extra_environment)
    : m_name(std::move(name)), m_extra_environment(std::move(extra_environment)) {}

void HostTest::SetUp() {
  if (!has_display()) GTEST_SKIP() << k_no_display;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "no D-Bus session bus";
  std::string pattern = "/tmp/" + m_name + "-XXXXXX";
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  m_root = pattern;
  for (const char* dir : {"home", "data", "config", "cache", "state", "runtime"}) fs::create_directories(m_root / dir);
  fs::permissions(m_root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

void HostTest::check_host() {
  if (!m_host) return;
  if (auto signal = m_host->end_signal()) {
    ADD_FAILURE() << "the host ended with signal " << *signal << " (" << ::strsignal(*signal) << ")";
  }
}

void HostTest::TearDown() {
  check_host();
  m_probe.reset();
  m_host.reset();
  if (!m_root.empty()) {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  }
}

std::vector<std::string> HostTest::environment() const {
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
      // No accessibility bus unless a test reads it: it starts daemons of its own in the session.
      "GTK_A11Y=none",
  };
  // A variable of the test's own takes the place of the default of the same name.
  for (const auto& extra : m_extra_environment) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& var) { return var.starts_with(name); });
    if (same != env.end()) {
      *same = extra;
    } else {
      env.push_back(extra);
    }
  }
  // The display and session of the test, and how a checking run (scripts/test-e2e-memory) wants memory
  // faults caught: the sanitizer's options, and glibc's heap checks in every process the host starts.
  for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH",
                           "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                           "LSAN_OPTIONS", "LD_PRELOAD", "MALLOC_CHECK_", "GLIBC_TUNABLES"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

void HostTest::start_host(const std::vector<std::string>& arguments, const std::vector<std::string>& wrapper) {
  // The socket file of an earlier host of this HOME would keep the new probe from listening.
  fs::remove(m_root / "probe.sock");
  std::vector<std::string> argv = wrapper;
  argv.push_back(HALVIX_E2E_HOST);
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  m_host = std::make_unique<Process>(argv, environment());
  ASSERT_TRUE(m_host->started());
  m_probe = std::make_unique<Probe>();
  ASSERT_TRUE(m_probe->connect(m_root / "probe.sock", [&] { return m_host->ended(); }))
      << "the host's probe never listened" << (m_host->ended() ? ": the host ended" : "");
}

bool HostTest::processes_of_home_gone() {
  // Every process the host starts inherits its environment, and so this test's own HOME.
  const std::string home = "HOME=" + (m_root / "home").string();
  return wait_until([&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string pid = entry.path().filename();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == std::to_string(::getpid())) continue;
      std::ifstream environ(entry.path() / "environ", std::ios::binary);
      for (std::string variable; std::getline(environ, variable, '\0');) {
        if (variable == home) return false;
      }
    }
    return true;
  });
}

bool HostTest::focus(const std::string& label) {
  return m_probe->focus(label) &&
         wait_until([&] { return m_probe->window(label).value("active", false); }, k_step_deadline);
}

bool HostTest::window_loaded(const std::string& label) {
  return waited_for_start("the window " + label + " to load", [&] {
    Json window = m_probe->window(label);
    return !window.is_null() && !window.value("loading", true);
  });
}

bool HostTest::page_ready(const std::string& label, const std::string& ready) {
  return waited_for_start("the page of " + label + " to be ready", [&] {
    Json window = m_probe->window(label);
    if (window.is_null() || window.value("loading", true)) return false;
    Json answer = m_probe->eval(label, ready);
    return answer.value("ok", false) && answer["value"] == true;
  });
}

std::optional<int> HostTest::launch_again(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{HALVIX_PRODUCT};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  Process second(argv, environment());
  if (!second.started()) return std::nullopt;
  return second.wait_for_exit();
}

Json HostTest::invoke(const std::string& command, const Json& arguments) {
  Json answer = m_probe->eval(
      "launcher", "try { return {resolved: await window.__HALVIX__.invoke(" + Json(command).dump() + ", " +
                      arguments.dump() + ")}; } catch (message) { return {rejected: message}; }");
  EXPECT_TRUE(answer.value("ok", false)) << answer.dump();
  return answer.value("value", Json());
}

void HostTest::count_blocked_navigations() {
  Json listening = m_probe->eval("launcher", R"JS(
    window.__blocked = 0;
    await window.__HALVIX__.listen('navigation-blocked', () => { window.__blocked += 1; });
    return true;
  )JS");
  ASSERT_TRUE(listening.value("ok", false)) << listening.dump();
}

int HostTest::blocked() {
  Json count = m_probe->eval("launcher", "return window.__blocked;");
  return count.value("ok", false) ? count["value"].get<int>() : -1;
}

std::string HostTest::window_url(const std::string& label) {
  Json window = m_probe->window(label);
  return window.is_null() ? std::string() : window.value("url", "");
}


// --- Key presses and clicks (XTest) ---

namespace {

// Windows come and go while the harness looks at them: one destroyed between listing the tree and reading
// it (as GTK does with windows of its own while a program starts) or unmapped before its image is read makes
// the request fail with BadWindow or BadMatch, which Xlib's own handler would answer by ending the test
// program. Every request the harness makes checks its result instead.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// A connection to the display, with X errors reported through the requests' results while it is open.
struct XDisplay {
  Display* display = nullptr;
  XErrorHandler previous = nullptr;
  XDisplay() : display(XOpenDisplay(nullptr)), previous(XSetErrorHandler(&ignore_x_error)) {}
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay() {
    if (display != nullptr) XCloseDisplay(display);
    XSetErrorHandler(previous);
  }
};

// Opens the display and checks that it takes synthetic key events; the reason when it cannot.
std::optional<std::string> open_for_keys(XDisplay& x) {
  if (x.display == nullptr) return "cannot open the X display";
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(x.display, &event, &error, &major, &minor)) return "the X server has no XTEST extension";
  // A key is let go right after it is pressed, as a hand types. Should this process be held up in
  // between (a busy machine), the server would take the key for one held down and repeat it: F11 would
  // then toggle full screen an unknown number of times. The display is the test's own.
  XKeyboardControl control{};
  control.auto_repeat_mode = AutoRepeatModeOff;
  XChangeKeyboardControl(x.display, KBAutoRepeatMode, &control);
  return std::nullopt;
}

KeySym key_named(const std::string& name) {
  static const std::map<std::string, std::string> aliases = {
      {"ctrl", "Control_L"}, {"control", "Control_L"}, {"shift", "Shift_L"},
      {"alt", "Alt_L"},      {"super", "Super_L"},     {"esc", "Escape"},
  };
  std::string folded = name;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto alias = aliases.find(folded);
  return XStringToKeysym(alias != aliases.end() ? alias->second.c_str() : name.c_str());
}

// Each key event goes to the server on its own, a few milliseconds after the one before, as a hand types:
// a popup that has just been closed is let go by the server before the next keys arrive, instead of
// taking them with it.
void tap(Display* display, KeyCode code, bool down) {
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
}

}  // namespace

::testing::AssertionResult press_keys(const std::string& keys) {
  XDisplay x;
  if (auto why = open_for_keys(x)) return ::testing::AssertionFailure() << *why;
  std::vector<KeyCode> codes;
  std::string rest = keys;
  while (!rest.empty()) {
    // A "+" right after another separator, or alone, is the plus key itself.
    std::size_t plus = rest.find('+', 1);
    std::string name = rest.substr(0, plus);
    rest = plus == std::string::npos ? "" : rest.substr(plus + 1);
    KeySym sym = key_named(name == "+" ? "plus" : name);
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x.display, sym);
    if (code == 0) return ::testing::AssertionFailure() << "\"" << name << "\" is no key of this keyboard";
    codes.push_back(code);
  }
  for (KeyCode code : codes) tap(x.display, code, true);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) tap(x.display, *it, false);
  XSync(x.display, False);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult type_text(const std::string& text) {
  XDisplay x;
  if (auto why = open_for_keys(x)) return ::testing::AssertionFailure() << *why;
  KeyCode shift = XKeysymToKeycode(x.display, XK_Shift_L);
  for (unsigned char c : text) {
    // Printable ASCII characters are their own key symbols.
    KeySym sym = c >= 0x20 && c < 0x7F ? static_cast<KeySym>(c) : NoSymbol;
    KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(x.display, sym);
    if (code == 0) return ::testing::AssertionFailure() << "no key types '" << c << "'";
    bool shifted = XkbKeycodeToKeysym(x.display, code, 0, 0) != sym;
    if (shifted) tap(x.display, shift, true);
    tap(x.display, code, true);
    tap(x.display, code, false);
    if (shifted) tap(x.display, shift, false);
  }
  XSync(x.display, False);
  return ::testing::AssertionSuccess();
}

namespace {

// Where the content box of the first element of a page that matches a selector is on the screen: the
// reason when it cannot be found. The page fills its window below the menu bar, so the web view ends at
// the window's bottom right corner.
struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
};

std::variant<ScreenBox, std::string> screen_box(Probe& probe, Display* display, const std::string& label,
                                                const std::string& title, const std::string& selector) {
  Json box = probe.eval_value(label, "const e = document.querySelector(" + Json(selector).dump() + R"JS();
    if (!e) return null;
    e.scrollIntoView({block: 'nearest'});
    const s = getComputedStyle(e);
    const r = e.getBoundingClientRect();
    const [left, top] = [parseFloat(s.borderLeftWidth) + parseFloat(s.paddingLeft),
                         parseFloat(s.borderTopWidth) + parseFloat(s.paddingTop)];
    return [innerWidth, innerHeight, r.x + left, r.y + top,
            e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight),
            e.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)];
  )JS");
  if (!box.is_array() || box.size() != 6) return "nothing matches " + selector + " in " + label;
  Window root = DefaultRootWindow(display);
  Window found = find_titled(display, root, title);
  if (found == 0) return "no shown window is titled " + title;
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, found, &attributes);
  int left = 0, top = 0;
  Window child = 0;
  XTranslateCoordinates(display, found, root, 0, 0, &left, &top, &child);
  // Whole pixels only: the box's edges may be shared with its border.
  const double x = left + attributes.width - box[0].get<double>() + box[2].get<double>();
  const double y = top + attributes.height - box[1].get<double>() + box[3].get<double>();
  ScreenBox on_screen;
  on_screen.x = static_cast<int>(std::ceil(x));
  on_screen.y = static_cast<int>(std::ceil(y));
  on_screen.width = static_cast<int>(std::floor(x + box[4].get<double>())) - on_screen.x;
  on_screen.height = static_cast<int>(std::floor(y + box[5].get<double>())) - on_screen.y;
  // Only what lies on the screen can be read or clicked.
  const int screen = DefaultScreen(display);
  if (on_screen.x < 0 || on_screen.y < 0 || on_screen.x + on_screen.width > DisplayWidth(display, screen) ||
      on_screen.y + on_screen.height > DisplayHeight(display, screen)) {
    return selector + " is not wholly on the screen";
  }
  if (on_screen.width <= 0 || on_screen.height <= 0) return selector + " has no area";
  return on_screen;
}

}  // namespace

::testing::AssertionResult HostTest::click(const std::string& label, const std::string& title,
                                           const std::string& selector) {
  XDisplay x;
  if (auto why = open_for_keys(x)) return ::testing::AssertionFailure() << *why;
  auto box = screen_box(*m_probe, x.display, label, title, selector);
  if (auto* why = std::get_if<std::string>(&box)) return ::testing::AssertionFailure() << *why;
  const auto& at = std::get<ScreenBox>(box);
  XTestFakeMotionEvent(x.display, -1, at.x + at.width / 2, at.y + at.height / 2, CurrentTime);
  XSync(x.display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(15));
  for (bool down : {true, false}) {
    XTestFakeButtonEvent(x.display, 1, down ? True : False, CurrentTime);
    XSync(x.display, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::array<int, 3>> HostTest::pixels(const std::string& label, const std::string& title,
                                                 const std::string& selector) {
  XDisplay x;
  if (x.display == nullptr) return {};
  auto box = screen_box(*m_probe, x.display, label, title, selector);
  const auto* at = std::get_if<ScreenBox>(&box);
  if (at == nullptr) return {};
  auto shot = capture_area(x.display, DefaultRootWindow(x.display), at->x, at->y, at->width, at->height);
  if (!shot) return {};
  std::vector<std::array<int, 3>> colours;
  colours.reserve(shot->pixels.size());
  for (std::uint32_t colour : shot->pixels) {
    colours.push_back({static_cast<int>(colour >> 16 & 0xFF), static_cast<int>(colour >> 8 & 0xFF),
                       static_cast<int>(colour & 0xFF)});
  }
  return colours;
}

bool window_manager_running() {
  XDisplay x;
  if (x.display == nullptr) return false;
  return XGetSelectionOwner(x.display, XInternAtom(x.display, "WM_S0", False)) != 0;
}

bool same_colour(std::uint32_t a, std::uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance) return false;
  }
  return true;
}

std::string colour_text(std::uint32_t colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06x", colour & 0xFFFFFF);
  return text;
}

std::optional<WindowImage> capture_window_titled(const std::string& title) {
  XDisplay x;
  if (x.display == nullptr) return std::nullopt;
  Window found = find_titled(x.display, DefaultRootWindow(x.display), title);
  if (found == 0) return std::nullopt;
  return capture_window(x.display, found);
}

bool resize_window_titled(const std::string& title, int width) {
  XDisplay x;
  if (x.display == nullptr) return false;
  Window found = find_titled(x.display, DefaultRootWindow(x.display), title);
  XWindowAttributes attributes{};
  if (found == 0 || !XGetWindowAttributes(x.display, found, &attributes)) return false;
  XResizeWindow(x.display, found, static_cast<unsigned>(width), static_cast<unsigned>(attributes.height));
  XSync(x.display, False);
  return true;
}

bool focus_window_titled(const std::string& title) {
  XDisplay x;
  if (open_for_keys(x)) return false;
  Window found = find_titled(x.display, DefaultRootWindow(x.display), title);
  if (found == 0) return false;
  XWindowAttributes attributes{};
  XGetWindowAttributes(x.display, found, &attributes);
  XTestFakeMotionEvent(x.display, -1, attributes.x + attributes.width / 2, attributes.y + attributes.height / 2,
                       CurrentTime);
  XSetInputFocus(x.display, found, RevertToParent, CurrentTime);
  XSync(x.display, False);
  return true;
}

// --- The accessibility bus (AT-SPI) ---

namespace {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

Variant call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
             const char* method, GVariant* parameters, const char* reply) {
  return Variant(g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters,
                                             G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr));
}

// One accessible and what lies below it; `budget` bounds the walk should a tree refer back to itself.
Json accessible(GDBusConnection* bus, const std::string& destination, const std::string& path, int depth, int& budget) {
  constexpr const char* k_accessible = "org.a11y.atspi.Accessible";
  Json node = {{"role", ""}, {"name", ""}, {"states", Json::array()}, {"children", Json::array()}};
  if (--budget < 0) return node;
  if (auto role = call(bus, destination.c_str(), path.c_str(), k_accessible, "GetRoleName", nullptr, "(s)")) {
    const char* text = nullptr;
    g_variant_get(role.get(), "(&s)", &text);
    node["role"] = text;
  }
  if (auto name = call(bus, destination.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", k_accessible, "Name"), "(v)")) {
    GVariant* boxed = nullptr;
    g_variant_get(name.get(), "(v)", &boxed);
    Variant value(boxed);
    if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING)) node["name"] = g_variant_get_string(value.get(), nullptr);
  }
  node["states"] = Json::array();
  if (auto states = call(bus, destination.c_str(), path.c_str(), k_accessible, "GetState", nullptr, "(au)")) {
    // The set is a bit field of AT-SPI's state numbers over two words; the names are those a screen
    // reader's own tools print.
    static constexpr std::pair<unsigned, const char*> k_names[] = {
        {1, "active"}, {7, "editable"}, {8, "enabled"}, {11, "focusable"}, {12, "focused"},
        {16, "modal"}, {24, "sensitive"}, {25, "showing"}, {30, "visible"}};
    GVariantIter* words = nullptr;
    g_variant_get(states.get(), "(au)", &words);
    guint32 word = 0;
    for (unsigned index = 0; g_variant_iter_next(words, "u", &word); ++index) {
      for (const auto& [state, name] : k_names) {
        if (state / 32 == index && (word & (1U << (state % 32))) != 0) node["states"].push_back(name);
      }
    }
    g_variant_iter_free(words);
  }
  if (depth <= 0) return node;
  auto children = call(bus, destination.c_str(), path.c_str(), k_accessible, "GetChildren", nullptr, "(a(so))");
  if (!children) return node;
  GVariantIter* iter = nullptr;
  g_variant_get(children.get(), "(a(so))", &iter);
  const char* child_name = nullptr;
  const char* child_path = nullptr;
  while (g_variant_iter_next(iter, "(&s&o)", &child_name, &child_path)) {
    node["children"].push_back(accessible(bus, child_name, child_path, depth - 1, budget));
  }
  g_variant_iter_free(iter);
  return node;
}

}  // namespace

Json accessibility_tree() {
  Connection session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!session) return nullptr;
  auto address = call(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, "(s)");
  if (!address) return nullptr;
  const char* text = nullptr;
  g_variant_get(address.get(), "(&s)", &text);
  Connection bus(g_dbus_connection_new_for_address_sync(
      text, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  if (!bus) return nullptr;
  int budget = 2000;
  Json root = accessible(bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root", 16, budget);
  return root["children"];
}

}  // namespace e2e
