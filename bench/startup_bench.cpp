// The whole program against the bare engine: the program and a bare GTK 4 + WebKitGTK 6.0 window
// (bare_window) on the same launcher page, started in turn, several runs each after one warm-up. For each
// it prints the median time from the start of the process until the launcher is drawn on the screen, and
// the proportional memory (PSS) of its process tree (the program, WebKit's web and network processes and
// their sandboxes) a few seconds later; then the memory with 1, 2 and 4 institution windows open against
// local HTTPS servers, and what each added window costs. Every figure is also given as a ratio to the bare
// window with the engine's defaults. The bare window runs a second time with the hardware acceleration
// policy NEVER, so one run shows what that policy saves on this machine's GL.
//
// Run by hand, on a private display and with the test CA trusted (see the README):
//   tests/support/with_test_ca scripts/with-display build/bench/startup_bench [options]
// Options: --runs=N (7), --window-runs=N (3), --settle-ms=N (5000), --program=NAME=PATH (another build
// of the program to compare, for example one made before a change; may be given more than once).
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "https_server.h"
#include "main/records.h"
#include "test_ca.h"
#include "x_screen.h"
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto k_deadline = 60s;

struct Options {
  int runs = 7;
  int window_runs = 3;
  std::chrono::milliseconds settle{5000};
  std::vector<std::pair<std::string, std::string>> programs;  // name, path
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

bool poll_until(const std::function<bool()>& condition, Clock::duration deadline = k_deadline,
                Clock::duration pause = 20ms) {
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(pause);
  }
  return condition();
}

// --- Processes -----------------------------------------------------------------------------------------

// Collects every ended child. The benchmark is the subreaper of what it starts, so the processes that
// WebKit starts come back to it when their parent has gone, and are waited for here.
void reap() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Every process whose parent is `root`, and theirs, with `root`; read from /proc.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state != "Z") children.emplace(parent, std::stoi(name));
  }
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

// The PSS of `root` and its descendants, in MiB.
double tree_pss_mib(pid_t root) {
  std::uint64_t kib = 0;
  for (pid_t pid : process_tree(root)) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Pss:")) kib += std::stoull(line.substr(4));
    }
  }
  return static_cast<double>(kib) / 1024.0;
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// A process started with its own environment and, when asked, a pipe to its standard input; its output
// goes to `log`. Dropping it ends it and waits until every process of its tree has gone.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log, bool input) {
    int pipe_ends[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input && pipe2(pipe_ends, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], STDIN_FILENO);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args, vars;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto& var : env) vars.push_back(const_cast<char*>(var.c_str()));
    vars.push_back(nullptr);
    if (posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), vars.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_ends[0] >= 0) ::close(pipe_ends[0]);
    m_input = pipe_ends[1];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }

  [[nodiscard]] pid_t pid() const { return m_pid; }

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (m_input >= 0) (void)!::write(m_input, text.data(), text.size());
  }

  // Waits for the process to end by itself; whether it did within the deadline.
  bool wait() {
    return poll_until([&] {
      reap();
      return !alive(m_pid);
    });
  }

  void end() {
    if (m_pid <= 0) return;
    if (m_input >= 0) ::close(m_input);
    m_input = -1;
    const auto tree = process_tree(m_pid);
    ::kill(m_pid, SIGTERM);
    const auto gone = [&] {
      reap();
      return std::ranges::none_of(tree, alive);
    };
    if (!poll_until(gone, 15s)) {
      for (pid_t pid : tree) {
        if (alive(pid)) ::kill(pid, SIGKILL);
      }
      poll_until(gone, 15s);
    }
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
  int m_input = -1;
};

// --- The screen ----------------------------------------------------------------------------------------

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class ScreenWatch {
 public:
  ScreenWatch() : m_display(XOpenDisplay(nullptr)) {
    if (m_display != nullptr) XSetErrorHandler(&ignore_x_error);
  }
  ~ScreenWatch() {
    if (m_display != nullptr) XCloseDisplay(m_display);
  }
  ScreenWatch(const ScreenWatch&) = delete;
  ScreenWatch& operator=(const ScreenWatch&) = delete;

  [[nodiscard]] bool open() const { return m_display != nullptr; }

  // The shown window titled `title`, or 0.
  Window find(const std::string& title) { return e2e::find_titled(m_display, DefaultRootWindow(m_display), title); }

  // What the screen shows of `window` now; none while it is not shown.
  std::optional<e2e::WindowImage> capture(Window window) { return e2e::capture_window(m_display, window); }

 private:
  Display* m_display;
};

// The launcher page is drawn once the rail along its left edge shows at the window's bottom left: the page
// paints whole frames, and its first frames before that show only the window's or the page's background.
constexpr std::uint32_t k_rail = 0x426b97;

bool launcher_drawn(const e2e::WindowImage& image) {
  if (image.width < 20 || image.height < 20) return false;
  const std::uint32_t pixel = image.pixels[static_cast<std::size_t>(image.height - 10) * image.width + 5];
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((pixel >> shift) & 0xFF) - static_cast<int>((k_rail >> shift) & 0xFF)) > 2) return false;
  }
  return true;
}

// --- What is started -----------------------------------------------------------------------------------

// One way of showing the launcher: the program or the bare window, each in private folders of its own that
// its runs share (warm caches, as a user's).
struct Kind {
  std::string name;
  std::vector<std::string> argv;
  std::string title;      // of the launcher window
  bool program = false;   // opens institutions through desktop links; the bare window reads addresses
  fs::path root{};

  [[nodiscard]] std::vector<std::string> environment(const std::string& part) const {
    const fs::path home = root / part;
    std::vector<std::string> env = {
        "HOME=" + (home / "home").string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "GDK_BACKEND=x11",
        "LANG=C.UTF-8",
        // The accessibility bus would start daemons of its own, outside the measured tree, at every start.
        "GTK_A11Y=none",
        "no_proxy=127.0.0.1,localhost",
        "NO_PROXY=127.0.0.1,localhost",
    };
    for (const char* name : {"DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "PATH",
                             "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }

  void prepare(const std::string& part) const {
    for (const char* folder : {"home", "data", "config", "cache", "state", "runtime"}) {
      fs::create_directories(root / part / folder);
    }
    fs::permissions(root / part / "runtime", fs::perms::owner_all);
  }

  [[nodiscard]] fs::path log() const { return root / "log.txt"; }
};

struct StartResult {
  double drawn_ms = 0;
  double pss_mib = 0;
};

std::optional<StartResult> start_once(const Kind& kind, ScreenWatch& screen, std::chrono::milliseconds settle) {
  const auto started = Clock::now();
  Child child(kind.argv, kind.environment("start"), kind.log(), !kind.program);
  Window window = 0;
  const bool drawn = poll_until([&] {
    if (window == 0) window = screen.find(kind.title);
    if (window == 0) return false;
    auto shot = screen.capture(window);
    return shot && launcher_drawn(*shot);
  }, k_deadline, 5ms);
  if (!drawn) return std::nullopt;
  StartResult result;
  result.drawn_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  std::this_thread::sleep_for(settle);
  result.pss_mib = tree_pss_mib(child.pid());
  return result;
}

// --- Institution windows -------------------------------------------------------------------------------

constexpr int k_institutions = 4;

// A sign-in page of the usual kind: a form on a styled card.
constexpr const char* k_sign_in_page = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in</title><style>
body { margin: 0; font: 16px/1.5 sans-serif; background: linear-gradient(#e8eef5, #c9d6e4); min-height: 100vh;
       display: grid; place-items: center; }
form { background: #fff; padding: 2rem 2.5rem; border-radius: 12px; box-shadow: 0 8px 24px rgba(0,0,0,.15);
       display: grid; gap: .75rem; width: 22rem; }
h1 { margin: 0 0 .5rem; font-size: 1.5rem; color: #1d3557; }
input { padding: .6rem; border: 1px solid #9aa7b5; border-radius: 6px; font: inherit; }
button { padding: .7rem; border: 0; border-radius: 6px; background: #1d3557; color: #fff; font: inherit; }
</style></head><body><form><h1>Sign in</h1>
<label>User name <input name="user" autocomplete="username"></label>
<label>Password <input name="password" type="password" autocomplete="current-password"></label>
<button type="submit">Sign in</button></form></body></html>)HTML";

struct Servers {
  std::vector<std::unique_ptr<test_support::HttpsServer>> servers;
  std::vector<protocol::Uuid> ids;
};

std::expected<Servers, std::string> start_servers() {
  const auto& ca = test_support::trusted_test_ca();
  if (!ca) return std::unexpected(ca.error());
  auto certificate = ca->issue({"localhost"}, {"127.0.0.1"});
  if (!certificate) return std::unexpected(certificate.error());
  Servers made;
  for (int i = 0; i < k_institutions; ++i) {
    auto port = std::make_shared<int>(0);
    std::map<std::string, test_support::HttpsServer::Handler> routes = {
        {"/.well-known/halvix-desktop",
         [i, port](const test_support::ServerRequest&) {
           nlohmann::json document = {
               {"application", "halvix"},
               {"protocol", 1},
               {"minimum_client_version", "0.1.0"},
               {"login_path", "/sign-in"},
               {"name", "Bench Campus " + std::to_string(i + 1)},
               {"accent", "#1d3557"},
               {"sso_origins", {"https://localhost:" + std::to_string(*port)}},
           };
           return test_support::ServerReply{
               .status = 200, .headers = {{"Content-Type", "application/json"}}, .body = document.dump()};
         }},
        {"/sign-in",
         [](const test_support::ServerRequest&) {
           return test_support::ServerReply{
               .status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = k_sign_in_page};
         }},
    };
    auto server = test_support::HttpsServer::start(*certificate, std::move(routes));
    if (!server) return std::unexpected(server.error());
    *port = (*server)->port();
    made.servers.push_back(std::move(*server));
    made.ids.push_back(bench::institution_id(static_cast<std::uint64_t>(i) + 1, 0x5b));
  }
  return made;
}

// The institutions as the program keeps them, one for each server.
std::string institutions_file(const Servers& servers) {
  Profiles profiles;
  for (std::size_t i = 0; i < servers.servers.size(); ++i) {
    protocol::Profile profile = bench::institution(i, bench::Logos::none);
    profile.id = servers.ids[i];
    profile.server = *url::Url::parse(servers.servers[i]->url());
    profiles.institutions.push_back(std::move(profile));
  }
  return to_json(profiles);
}

constexpr int k_counted_windows[] = {1, 2, 4};

// Starts `kind`, opens the institution windows one after the other, and measures the tree's PSS once 1, 2
// and 4 of them are open.
std::optional<std::vector<double>> windows_once(const Kind& kind, Servers& servers, ScreenWatch& screen,
                                                std::chrono::milliseconds settle) {
  kind.prepare("windows");
  if (kind.program) {
    const fs::path data = kind.root / "windows" / "data" / "io.veltrano.halvix.desktop";
    fs::create_directories(data);
    std::ofstream(data / "institutions.json", std::ios::binary | std::ios::trunc) << institutions_file(servers);
  }
  const auto env = kind.environment("windows");
  Child child(kind.argv, env, kind.log(), !kind.program);
  if (!poll_until([&] { return screen.find(kind.title) != 0; })) return std::nullopt;
  std::this_thread::sleep_for(settle);
  std::vector<double> pss;
  for (int i = 0; i < k_institutions; ++i) {
    auto& server = *servers.servers[i];
    const std::size_t before = server.requests_for("/sign-in").size();
    if (kind.program) {
      Child link({kind.argv[0], "halvix://open/" + servers.ids[i].to_string()}, env, kind.log(), false);
      if (!link.wait()) return std::nullopt;
    } else {
      child.write_line(server.url() + "sign-in");
    }
    if (!poll_until([&] { return server.requests_for("/sign-in").size() > before; })) {
      std::fprintf(stderr, "%s: institution window %d did not load its page (see %s)\n", kind.name.c_str(), i + 1,
                   kind.log().c_str());
      return std::nullopt;
    }
    if (std::ranges::find(k_counted_windows, i + 1) != std::end(k_counted_windows)) {
      std::this_thread::sleep_for(settle);
      pss.push_back(tree_pss_mib(child.pid()));
    }
  }
  return pss;
}

// --- Report --------------------------------------------------------------------------------------------

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (!argument.starts_with(name)) return std::nullopt;
      return argument.substr(name.size());
    };
    if (auto runs = value("--runs=")) {
      options.runs = std::max(1, std::atoi(runs->c_str()));
    } else if (auto runs = value("--window-runs=")) {
      options.window_runs = std::max(0, std::atoi(runs->c_str()));
    } else if (auto settle = value("--settle-ms=")) {
      options.settle = std::chrono::milliseconds(std::max(0, std::atoi(settle->c_str())));
    } else if (auto program = value("--program=")) {
      const auto equals = program->find('=');
      if (equals == std::string::npos) return std::nullopt;
      options.programs.emplace_back(program->substr(0, equals), fs::absolute(program->substr(equals + 1)));
    } else {
      return std::nullopt;
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: startup_bench [--runs=N] [--window-runs=N] [--settle-ms=N] [--program=NAME=PATH]...\n");
    return 2;
  }
  ScreenWatch screen;
  if (!screen.open()) {
    std::fprintf(stderr, "no display: run through scripts/with-display (see the README)\n");
    return 1;
  }
  // What WebKit starts comes back to the benchmark when its parent has gone, so no run leaves processes
  // behind for the next.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  bench::ScratchDir scratch;
  const std::string page = "file://" + std::string(HALVIX_SOURCE_DIR) + "/ui/index.html";

  std::vector<Kind> kinds;
  kinds.push_back({.name = "program", .argv = {HALVIX_PRODUCT}, .title = "Halvix Desktop", .program = true});
  for (const auto& [name, path] : options->programs) {
    kinds.push_back({.name = name, .argv = {path}, .title = "Halvix Desktop", .program = true});
  }
  kinds.push_back({.name = "bare", .argv = {HALVIX_BARE_WINDOW, page}, .title = "Bare WebKitGTK"});
  kinds.push_back({.name = "bare, NEVER", .argv = {HALVIX_BARE_WINDOW, "--never", page}, .title = "Bare WebKitGTK"});
  for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i].root = scratch.path() / ("kind-" + std::to_string(i));
  // The reference of every ratio: the bare window with the engine's defaults.
  const std::size_t reference = kinds.size() - 2;

  std::printf("Load average at the start: %s (%u cores)\n", load_average().c_str(),
              std::thread::hardware_concurrency());
  for (auto& kind : kinds) {
    fs::create_directories(kind.root);
    kind.prepare("start");
    if (!start_once(kind, screen, 0ms)) {
      std::fprintf(stderr, "%s: the launcher was not drawn in the warm-up (see %s)\n", kind.name.c_str(),
                   kind.log().c_str());
      return 1;
    }
  }

  // Interleaved: each round starts every kind once, beginning with another one each time.
  std::vector<std::vector<double>> drawn(kinds.size()), memory(kinds.size());
  for (int run = 0; run < options->runs; ++run) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const std::size_t which = (k + static_cast<std::size_t>(run)) % kinds.size();
      auto result = start_once(kinds[which], screen, options->settle);
      if (!result) {
        std::fprintf(stderr, "%s: the launcher was not drawn within %lld s (see %s)\n", kinds[which].name.c_str(),
                     static_cast<long long>(k_deadline.count()), kinds[which].log().c_str());
        return 1;
      }
      drawn[which].push_back(result->drawn_ms);
      memory[which].push_back(result->pss_mib);
    }
  }
  const double reference_drawn = median(drawn[reference]);
  const double reference_memory = median(memory[reference]);
  std::printf("\nLauncher start, median of %d runs after one warm-up (PSS of the process tree %lld ms after the "
              "launcher was drawn):\n",
              options->runs, static_cast<long long>(options->settle.count()));
  std::printf("  %-16s %10s %8s %10s %8s\n", "", "drawn ms", "x bare", "PSS MiB", "x bare");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const double time = median(drawn[k]), mib = median(memory[k]);
    std::printf("  %-16s %10.0f %8.2f %10.1f %8.2f\n", kinds[k].name.c_str(), time, time / reference_drawn, mib,
                mib / reference_memory);
  }

  if (options->window_runs > 0) {
    auto servers = start_servers();
    if (!servers) {
      std::printf("\nInstitution windows: skipped, %s (run inside tests/support/with_test_ca)\n",
                  servers.error().c_str());
    } else {
      std::vector<std::vector<std::vector<double>>> open(kinds.size());
      for (int run = 0; run < options->window_runs; ++run) {
        for (std::size_t k = 0; k < kinds.size(); ++k) {
          const std::size_t which = (k + static_cast<std::size_t>(run)) % kinds.size();
          auto pss = windows_once(kinds[which], *servers, screen, options->settle);
          if (!pss) {
            std::fprintf(stderr, "%s: the institution windows could not be measured (see %s)\n",
                         kinds[which].name.c_str(), kinds[which].log().c_str());
            return 1;
          }
          open[which].push_back(*pss);
        }
      }
      const auto at = [&](std::size_t k, std::size_t column) {
        std::vector<double> values;
        for (const auto& row : open[k]) values.push_back(row[column]);
        return median(values);
      };
      const auto added = [&](std::size_t k) { return (at(k, 2) - at(k, 0)) / 3; };
      std::printf("\nInstitution windows against local HTTPS servers, median of %d runs: PSS of the process tree "
                  "in MiB with 1, 2 and 4 windows open, and what each added window costs:\n",
                  options->window_runs);
      std::printf("  %-16s %8s %8s %8s %12s %8s\n", "", "1", "2", "4", "per window", "x bare");
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        std::printf("  %-16s %8.1f %8.1f %8.1f %12.1f %8.2f\n", kinds[k].name.c_str(), at(k, 0), at(k, 1), at(k, 2),
                    added(k), added(k) / added(reference));
      }
    }
  }
  std::printf("\nLoad average at the end: %s\n", load_average().c_str());
  return 0;
}
