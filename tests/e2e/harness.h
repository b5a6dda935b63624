// What the end-to-end test programs share: waiting on conditions with a deadline, child processes with a
// private environment, the connection to the probe of halvix-desktop-e2e, and a test fixture that runs
// that host in a private HOME and XDG folders of its own.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "x_screen.h"

namespace e2e {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a test waits for what it expects. Two limits, chosen by what comes before the wait:
// - k_start_deadline, only for what a busy machine stretches: the program starting (its probe listening,
//   the launcher page finishing its start-up), the first load of a page, the first appearance of a window.
//   On a machine loaded many times over the program has taken close to a minute to start.
// - k_step_deadline, for everything that follows an action in a program that already runs and shows its
//   page: a key press, a click, a probe request, a script run in the page, a menu chosen, a window closed.
//   With the load at 70 to 110 on 8 cores (builds and other end-to-end runs beside the suite) the slowest
//   such step seen took 14 s (a window given the focus), against close to a minute for a start; the limit
//   is four times that, and short enough that a case whose fix is broken fails well within its program's
//   CTest limit.
// A failed wait ends its case (ASSERT_TRUE) with a message that says what was awaited; a later step of the
// same case would only wait again for something that depends on it.
inline constexpr std::chrono::seconds k_deadline{180};
inline constexpr std::chrono::seconds k_start_deadline = k_deadline;
inline constexpr std::chrono::seconds k_step_deadline{60};
inline constexpr const char* k_no_display = "no display: run through ctest, which starts Xvfb and a D-Bus session";
// A page has loaded when its document says so.
inline constexpr const char* k_document_complete = "return document.readyState === 'complete';";
// The launcher page has run its start-up to its end, successful or not.
inline constexpr const char* k_launcher_started =
    "if (typeof started === 'undefined') return false; await started; return true;";

// The whole file, or "" when it cannot be read.
std::string read_file(const fs::path& path);
// Writes `text` as the whole file, making its folder first.
void write_file(const fs::path& path, const std::string& text);

// Polls `condition` until it holds or the deadline passes; the pause between polls is only pacing. With
// HALVIX_E2E_WAITS naming a file, each wait appends a line to it: the seconds it took, its limit, whether
// it was met, and where it was called from (how to choose a limit with evidence: run under load and read
// the longest met wait of each place).
bool wait_until(const std::function<bool()>& condition, Clock::duration deadline = k_deadline,
                std::source_location where = std::source_location::current());
// Waits as wait_until does, k_step_deadline unless told; a failure says what was `awaited` ("the
// institution window to close") and how long the test waited for it.
::testing::AssertionResult waited_for(const std::string& awaited, const std::function<bool()>& condition,
                                      Clock::duration deadline = k_step_deadline,
                                      std::source_location where = std::source_location::current());
// The limit of a start wait: k_start_deadline, or k_step_deadline once a start wait of this program has run
// out, so that a program that cannot start at all fails each of its cases in turn within its CTest limit
// rather than waiting the long limit in every one.
Clock::duration start_deadline();
// Waits for the program to start, a page's first load or a window's first appearance: start_deadline(),
// and a wait that runs out shortens the later ones.
::testing::AssertionResult waited_for_start(const std::string& awaited, const std::function<bool()>& condition,
                                            std::source_location where = std::source_location::current());

// Whether there is an X11 or Wayland display to open windows on.
bool has_display();

// A child process with the environment it is given (nothing inherited); ended with SIGTERM, then
// SIGKILL, when it is dropped before it ended by itself.
class Process {
 public:
  // `argv[0]` is looked up on PATH unless it names a file; `output`, when given, receives the process's
  // standard output.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output = {});
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] bool started() const { return m_pid > 0; }
  // The process's id while it runs (not reused before it has been collected).
  [[nodiscard]] pid_t pid() const { return m_pid; }
  // Whether the process has ended (by an exit or a signal), without waiting.
  [[nodiscard]] bool ended() { return m_pid > 0 && poll_exit(); }
  // The exit code once the process ended within the deadline; none otherwise (or after a signal).
  std::optional<int> wait_for_exit(Clock::duration deadline = k_deadline);
  // The signal that ended the process, once it has ended by one; none while it runs or after an exit.
  std::optional<int> end_signal();
  // Sends `signal` to the process while it runs; false when it has already ended.
  bool signal(int signal);

 private:
  // Whether the process has ended, collecting its status the first time it is seen.
  bool poll_exit();

  pid_t m_pid = -1;
  std::optional<int> m_status;
};

// One connection to the probe of a running host: one JSON request per line, one answer per line.
class Probe {
 public:
  Probe() = default;
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;
  ~Probe();

  // Connects to the probe's socket, trying again until the host listens, `hopeless` (when given) returns
  // true (the host has ended) or the start limit passes.
  bool connect(const fs::path& socket, const std::function<bool()>& hopeless = {});
  // The probe's answer, or an object with "ok": false and the reason.
  Json request(const Json& message);

  // Every window of the host, in the probe's description.
  Json windows();
  // The window with `label`, or null.
  Json window(const std::string& label);
  // Runs a function body in the window's page; the probe's whole answer.
  Json eval(const std::string& label, const std::string& script);
  // Runs a function body in the window's page; the value it returned, or null when it failed.
  Json eval_value(const std::string& label, const std::string& script);
  // Activates an application action ("menu.<id>", "shell.<name>") as the menu bar does.
  bool activate(const std::string& action);
  // The application's menu bar and the enabled state of its actions.
  Json actions();
  // Asks for the window with `label` to be focused.
  bool focus(const std::string& label);

 private:
  static Json lost(const char* why);

  int m_fd = -1;
  std::string m_buffer;
  // Why the connection can no longer be trusted, once a request went unanswered; empty until then.
  std::string m_lost;
};

// A private HOME and XDG folders under /tmp, and halvix-desktop-e2e started in them with its probe.
// Skips the test when there is no display or no D-Bus session bus.
class HostTest : public ::testing::Test {
 protected:
  // `name` starts the name of the private folder; `extra_environment` is added to what the host gets, in place
  // of a default of the same name (GTK_A11Y).
  explicit HostTest(std::string name, std::vector<std::string> extra_environment = {});

  void SetUp() override;
  void TearDown() override;

  // The environment of the host and of every program the test runs beside it.
  std::vector<std::string> environment() const;
  fs::path data_dir() const { return m_root / "data" / "io.veltrano.halvix.desktop"; }
  fs::path institutions_file() const { return data_dir() / "institutions.json"; }

  // Starts the host with `arguments` (behind `wrapper`, a command line that runs it, when given) and
  // connects to its probe. A host started again in the same HOME binds its probe to the same path.
  void start_host(const std::vector<std::string>& arguments = {}, const std::vector<std::string>& wrapper = {});
  // Waits until no process of this test's HOME is left: the engine's web and network processes may outlive
  // the host for a while and still write into its data folders, so a test that changes those folders
  // between two runs waits for this first. False when one is still there at the deadline.
  bool processes_of_home_gone();
  // Focuses the window with `label` and waits until it is the active one (a step: the window is shown).
  bool focus(const std::string& label);
  // Waits until the window with `label` exists and has finished loading (a start wait).
  bool window_loaded(const std::string& label);
  // Waits until the window with `label` has finished loading and `ready` returns true in its page (a start
  // wait: for a page that has loaded before, wait with waited_for and the step limit instead).
  bool page_ready(const std::string& label, const std::string& ready = k_document_complete);
  // Adds a failure when the host has died of a signal: a crash fails the test that saw it, even when
  // nothing the test asked afterwards needed the host. TearDown checks this as well.
  void check_host();
  // Runs the product binary as a second launch in the same session; its exit code.
  std::optional<int> launch_again(const std::vector<std::string>& arguments = {});

  // Calls a command from the launcher page as the page does; {"resolved": value} or {"rejected": message}.
  Json invoke(const std::string& command, const Json& arguments = Json::object());
  // From now on counts the launcher's "navigation-blocked" events, beside whatever the page itself does
  // with them; blocked() is the count so far, or -1 when it cannot be read.
  void count_blocked_navigations();
  int blocked();
  // The address the window with `label` shows, or "" when there is no such window.
  std::string window_url(const std::string& label);
  // Clicks the first element of the page of window `label` that matches `selector` with the pointer's first
  // button (XTest), at its centre, as a person would; `title` is the window's title.
  ::testing::AssertionResult click(const std::string& label, const std::string& title, const std::string& selector);
  // What the screen shows inside the content box (within padding and border) of the first element of the
  // page of window `label` that matches `selector`: one {red, green, blue} per pixel, in rows; empty when
  // there is no such element or window. `title` is the window's title.
  std::vector<std::array<int, 3>> pixels(const std::string& label, const std::string& title, const std::string& selector);

  fs::path m_root;
  std::unique_ptr<Process> m_host;
  std::unique_ptr<Probe> m_probe;

 private:
  std::string m_name;
  std::vector<std::string> m_extra_environment;
};

// Presses keys on the X server as a keyboard would (XTest), into whichever window has the input focus.
// `keys` is one chord per call: X key names joined by "+", modifiers first ("Control_L+Shift_L+n", "Tab",
// "Alt_L+f", "Control_L+KP_Add"); every key goes down in order and comes up in reverse. Fails with the
// reason when the display cannot be opened, lacks XTEST, or a name is no key of its keyboard.
::testing::AssertionResult press_keys(const std::string& keys);
// Types `text` (letters, digits and the punctuation of a URL) key by key, with Shift where the character
// needs it.
::testing::AssertionResult type_text(const std::string& text);
// Whether a window manager has taken charge of the display's first screen.
bool window_manager_running();
// Whether two colours differ by at most `tolerance` in each channel.
bool same_colour(std::uint32_t a, std::uint32_t b, int tolerance = 2);
// "#rrggbb", for messages.
std::string colour_text(std::uint32_t colour);
// The shown top-level window titled `title` as it is on the screen now; none while there is no such
// window.
std::optional<WindowImage> capture_window_titled(const std::string& title);
// Asks the X server to make the shown top-level window titled `title` `width` pixels wide, keeping its
// height, as a user dragging its side would; false when no such window is shown.
bool resize_window_titled(const std::string& title, int width);
// Gives the keyboard focus to the shown top-level window titled `title` and puts the pointer over it, as a
// click would where no window manager does it; false when no such window is shown.
bool focus_window_titled(const std::string& title);

// What a screen reader reads from the accessibility bus (AT-SPI) of the session: every application
// registered there, each node as {"role": role name, "name": accessible name, "states": [state names among
// active, editable, enabled, focusable, focused, modal, sensitive, showing, visible], "children": [...]}; null
// when the bus cannot be reached. Only hosts started without GTK_A11Y=none show up there.
Json accessibility_tree();

}  // namespace e2e
