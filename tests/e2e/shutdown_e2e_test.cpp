// The end of the application while work is still in flight: the user opens an institution whose server
// accepts the connection but never answers, and closes the last window before the verification ends.
// Keys are real key presses on the private X server (XTest), so they take the path a user's keys take:
// X, GTK's accelerators, the menu's actions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace {

using e2e::Clock;
using e2e::Json;
using e2e::wait_until;
using namespace std::chrono_literals;

constexpr const char* k_id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
// The page has run its start-up, which lists the institutions and draws their rows.
constexpr const char* k_page_started =
    "if (typeof started === 'undefined') return false; await started; return !!document.querySelector('#profiles button');";

// A TCP server on 127.0.0.1 that accepts every connection and then says nothing, not even its part of
// the TLS handshake, until it is destroyed.
class SilentServer {
 public:
  SilentServer() {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listener, 16) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    for (int fd : m_accepted) close(fd);
    if (m_listener >= 0) close(m_listener);
  }

  [[nodiscard]] int port() const { return m_port; }
  [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/"; }
  [[nodiscard]] int connections() const { return m_connections; }
  // When the first connection was accepted; the epoch of the clock while there was none.
  [[nodiscard]] Clock::time_point first_accepted() const { return Clock::time_point(Clock::duration(m_first_accepted)); }

 private:
  void serve() {
    while (!m_stop) {
      pollfd ready{m_listener, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      m_accepted.push_back(fd);  // held open, unread
      if (m_connections == 0) m_first_accepted = Clock::now().time_since_epoch().count();
      ++m_connections;
    }
  }

  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::atomic<Clock::rep> m_first_accepted{0};
  std::vector<int> m_accepted;  // the serving thread's until it is joined
};

struct Ending {
  const char* name;
  bool reload_first;  // the launcher page is loaded again (Ctrl+R) before the institution is opened
};

class EndingWithWorkInFlight : public e2e::HostTest, public ::testing::WithParamInterface<Ending> {
 protected:
  // The verification client talks to the server on 127.0.0.1 directly.
  EndingWithWorkInFlight()
      : HostTest("halvix-e2e-ending", {"no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"}) {}

  bool launcher_active() {
    Json window = m_probe->window("launcher");
    return !window.is_null() && window.value("active", false);
  }
  bool focus_launcher() {
    return wait_until([&] { return e2e::focus_window_titled("Halvix Desktop") && launcher_active(); }, e2e::k_step_deadline);
  }
};

// Whatever the verification in flight still waits for, closing the last window ends the process at once
// and cleanly: with exit code 0, before the verification's own 12-second limit would have ended its
// request, and not by an abort when a WebKit object's last reference is dropped on a worker.
TEST_P(EndingWithWorkInFlight, ClosingTheLastWindowEndsAtOnceWithExitCodeZero) {
  SilentServer server;
  ASSERT_GT(server.port(), 0) << "no listening socket";
  Json institution = {{"id", k_id},       {"server", server.url()}, {"name", "Silent Campus"},
                      {"accent", "#426b97"}, {"logo", nullptr},      {"managed", false}};
  e2e::write_file(institutions_file(), Json{{"institutions", {institution}}, {"last", nullptr}}.dump());

  ASSERT_NO_FATAL_FAILURE(start_host());
  ASSERT_TRUE(page_ready("launcher", k_page_started)) << "the launcher page did not start";
  ASSERT_TRUE(focus_launcher()) << "the launcher window never became active";

  if (GetParam().reload_first) {
    ASSERT_TRUE(m_probe->eval_value("launcher", "window.__before_reload = true; return true;") == true);
    ASSERT_TRUE(e2e::press_keys("ctrl+r"));
    ASSERT_TRUE(wait_until([&] {
      Json fresh = m_probe->eval("launcher", "return window.__before_reload === undefined;");
      return fresh.value("ok", false) && fresh["value"] == true;
    })) << "Ctrl+R did not load the launcher page again";
    ASSERT_TRUE(page_ready("launcher", k_page_started)) << "the reloaded launcher page did not start";
  }

  // Open, pressed with the keyboard: the row's button takes the focus and Enter presses it.
  ASSERT_EQ(m_probe->eval_value("launcher",
                                "const open = document.querySelector('button[aria-label=\"Open Silent Campus\"]');"
                                "open.focus(); return document.activeElement === open;"),
            true);
  ASSERT_TRUE(focus_launcher());
  ASSERT_TRUE(e2e::press_keys("Return"));
  // Nobody but the verification of the institution's server connects to it, so from the first connection
  // on, that verification is in flight, and Ctrl+W follows with nothing in between: on a loaded machine
  // every round trip to the page can take seconds.
  ASSERT_TRUE(wait_until([&] { return server.connections() > 0; }, e2e::k_step_deadline)) << "Open did not reach the server";
  ASSERT_TRUE(e2e::press_keys("ctrl+w"));
  const auto closed = Clock::now();
  // The verification's 12-second limit runs from before it connected, so a process that waited for that
  // limit would end no sooner than 12 s after the verification's start; 11 s from the accepted connection
  // leaves the client a second between starting its clock and reaching the server.
  const auto verification_limit = server.first_accepted() + 11s;
  auto code = m_host->wait_for_exit(verification_limit - closed);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
  EXPECT_EQ(code, 0) << "the process had not ended with exit code 0 " << took.count()
                     << " ms after Ctrl+W closed the last window";
  if (!code) {
    code = m_host->wait_for_exit(30s);
    ADD_FAILURE() << "it ended " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()
                  << " ms after Ctrl+W, " << (code ? "with exit code " + std::to_string(*code) : "by a signal");
  }
}

INSTANTIATE_TEST_SUITE_P(Shutdown, EndingWithWorkInFlight,
                         ::testing::Values(Ending{"AsLoaded", false}, Ending{"AfterReload", true}),
                         [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

}  // namespace
