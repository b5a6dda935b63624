// End-to-end tests of what the web views keep and what they may reach: browser data that outlives the
// program, a local data folder that cannot be used, the application's own pages kept from institution
// pages, web processes that die, and blob pages. The real application (halvix-desktop-e2e) runs under
// Xvfb and a private D-Bus session against HTTPS institution servers on 127.0.0.1 whose certificates
// come from the test CA that tests/support/with_test_ca made trusted.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.h"
#include "https_server.h"
#include "test_ca.h"

namespace {

using e2e::Json;
using e2e::read_file;
using e2e::wait_until;
using e2e::write_file;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_support::HttpsServer;
using test_support::ServerReply;
using test_support::ServerRequest;

constexpr const char* k_bridge_ready = "return document.readyState === 'complete' && !!window.__HALVIX__;";
constexpr std::string_view k_institution_prefix = "institution-";

// The permission bits of what is at `path` (a final link not followed), or -1 when nothing is there.
int mode(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

// How many files the process has open, or -1 when that cannot be read.
int open_files(pid_t pid) {
  std::error_code error;
  int count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// The soft limit of open files of the process, or -1 when it cannot be read.
long soft_open_file_limit(pid_t pid) {
  const std::string limits = read_file("/proc/" + std::to_string(pid) + "/limits");
  const auto line = limits.find("Max open files");
  long soft = -1;
  if (line == std::string::npos || std::sscanf(limits.c_str() + line, "Max open files %ld", &soft) != 1) return -1;
  return soft;
}

// The WebKit network process that `parent` started, or -1 while there is none.
pid_t network_process(pid_t parent) {
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name in parentheses may itself hold spaces or parentheses.
    const std::string stat = read_file(it->path() / "stat");
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    pid_t ppid = -1;
    char state = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    if (read_file(it->path() / "comm").starts_with("WebKitNetwork")) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

ServerReply page(const std::string& title) {
  return {.status = 200,
          .headers = {{"Content-Type", "text/html; charset=utf-8"}},
          .body = "<!doctype html><html><head><title>" + title + "</title></head><body><p>" + title +
                  "</p></body></html>"};
}

// The colours that fill the sign-in page, one for its odd and one for its even loads, so that a look at
// the screen tells a fresh page from the last picture of a dead one (which the view keeps showing).
using Colour = std::array<unsigned char, 3>;
constexpr Colour k_odd_load = {0x12, 0xab, 0x9f};
constexpr Colour k_even_load = {0xd9, 0x48, 0x2b};

// How long after loading its page again by itself, when its web process ended, a window does not do so
// again.
constexpr auto k_recovery_interval = 30s;

// An institution server named `name` with a sign-in page that fills its window with the colour of its
// load, a home page and an address that the server redirects to a local file.
class InstitutionServer {
 public:
  static std::expected<std::unique_ptr<InstitutionServer>, std::string> start(const std::string& name) {
    const auto& ca = test_support::trusted_test_ca();
    if (!ca) return std::unexpected(ca.error());
    auto certificate = ca->issue({"localhost"}, {"127.0.0.1"});
    if (!certificate) return std::unexpected(certificate.error());
    auto made = std::make_unique<InstitutionServer>();
    auto server = HttpsServer::start(
        *certificate,
        {
            {"/.well-known/halvix-desktop",
             [name](const ServerRequest&) {
               Json document = {{"application", "halvix"}, {"protocol", 1},   {"minimum_client_version", "0.1.0"},
                                {"login_path", "/sign-in"},  {"name", name}, {"accent", "#12ab9f"}};
               return ServerReply{.status = 200,
                                  .headers = {{"Content-Type", "application/json"}},
                                  .body = document.dump()};
             }},
            {"/sign-in",
             [loads = std::make_shared<std::atomic<int>>(0), held = made->m_held](const ServerRequest&) {
               ServerReply reply = page("Sign in");
               const char* colour = ++*loads % 2 == 1 ? "#12ab9f" : "#d9482b";
               const std::string style =
                   std::string("<style>html, body { margin: 0; height: 100%; background: ") + colour + "; }</style>";
               reply.body.insert(reply.body.find("</head>"), style);
               reply.hold_head_until = held->take();
               return reply;
             }},
            {"/home", [](const ServerRequest&) { return page("Home"); }},
            {"/to-file",
             [](const ServerRequest&) {
               return ServerReply{.status = 302, .headers = {{"Location", "file:///etc/hostname"}}, .body = ""};
             }},
        });
    if (!server) return std::unexpected(server.error());
    made->m_server = std::move(*server);
    return made;
  }

  [[nodiscard]] std::string url() const { return m_server->url(); }  // "https://127.0.0.1:<port>/"
  [[nodiscard]] std::size_t requests(std::string_view path) const { return m_server->requests_for(path).size(); }
  // The next request for the sign-in page gets no answer until the test sets the promise.
  [[nodiscard]] std::promise<void> hold_next_sign_in() { return m_held->hold(); }

 private:
  // The gate that the next sign-in request waits at, if the test has set one.
  class Hold {
   public:
    std::promise<void> hold() {
      std::promise<void> release;
      std::lock_guard lock(m_mutex);
      m_gate = release.get_future().share();
      return release;
    }
    std::shared_future<void> take() {
      std::lock_guard lock(m_mutex);
      return std::exchange(m_gate, {});
    }

   private:
    std::mutex m_mutex;
    std::shared_future<void> m_gate;
  };

  std::unique_ptr<HttpsServer> m_server;
  std::shared_ptr<Hold> m_held = std::make_shared<Hold>();
};

class WebViews : public e2e::HostTest {
 protected:
  WebViews() : HostTest("halvix-e2e-webviews", {"no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"}) {}

  void SetUp() override {
    HostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto campus = InstitutionServer::start("North Campus");
    if (!campus) GTEST_SKIP() << "no trusted institution server: " << campus.error();
    auto other = InstitutionServer::start("South Campus");
    if (!other) GTEST_SKIP() << "no trusted institution server: " << other.error();
    m_campus = std::move(*campus);
    m_other = std::move(*other);
    fs::create_directories(downloads());
  }
  void TearDown() override {
    HostTest::TearDown();
    m_campus.reset();
    m_other.reset();
  }

  fs::path downloads() const { return m_root / "home" / "Downloads"; }
  fs::path cache_dir() const { return m_root / "cache" / "io.veltrano.halvix.desktop"; }
  // The folders of the browser data store of an institution id (with or without its hyphens), or of
  // "default", the launcher's and help window's, and of its cache.
  static std::string store_name(std::string id) {
    std::erase(id, '-');
    return id;
  }
  fs::path store_folder(const std::string& id) const { return data_dir() / "web-data" / store_name(id); }
  fs::path store_cache(const std::string& id) const { return cache_dir() / "web-data" / store_name(id); }
  // Everything the store's cookie files hold, "cookies.sqlite" and whatever SQLite keeps beside it.
  std::string stored_cookies(const std::string& id) const {
    std::string stored;
    std::error_code error;
    for (fs::directory_iterator it(store_folder(id), error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename().string().starts_with("cookies")) stored += read_file(it->path());
    }
    return stored;
  }
  // Marks the document of the window `label`, so that a new document can be told from it.
  bool marked(const std::string& label) {
    return m_probe->eval_value(label, "window.__mark = 1; return window.__mark;") == 1;
  }
  // The window `label` has finished loading a document that was not marked.
  bool fresh(const std::string& label) {
    return page_ready(label, "return document.readyState === 'complete' && window.__mark === undefined;");
  }
  // The user's list as a file: the server under `id`, as an earlier run saved it.
  void list_institution(const InstitutionServer& server, const std::string& id) {
    write_file(institutions_file(), R"({"institutions":[{"id":")" + id + R"(","server":")" + server.url() +
                                        R"(","name":"Listed","accent":"#12ab9f","logo":null,"managed":false}],"last":null})");
  }

  // Starts the host (behind `wrapper`, when given) in the test's HOME and waits for the launcher page.
  void start(const std::vector<std::string>& wrapper = {}) {
    ASSERT_NO_FATAL_FAILURE(start_host({}, wrapper));
    ASSERT_TRUE(page_ready("launcher", k_bridge_ready)) << "the launcher page did not load";
    ASSERT_NO_FATAL_FAILURE(count_blocked_navigations());
  }

  // Quits the program from its menu and waits until it has ended.
  void quit() {
    ASSERT_TRUE(m_probe->activate("menu.quit"));
    EXPECT_EQ(m_host->wait_for_exit(), 0);
    m_probe.reset();
    m_host.reset();
    // The tests here change the data folders between runs: not while the last run's engine still writes.
    ASSERT_TRUE(processes_of_home_gone()) << "a process of the last run is still there";
  }

  // Sets `wrapper` to what keeps a host running as root from reading or entering what a mode forbids (root
  // ignores file modes through two capabilities, which setpriv drops), or leaves it empty when no wrapper
  // is needed; skips the test when setpriv cannot drop them.
  void bind_by_file_modes(std::vector<std::string>& wrapper) {
    if (geteuid() != 0) return;
    wrapper = {"setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
    std::vector<std::string> check = wrapper;
    check.push_back("true");
    e2e::Process probe(check, environment());
    if (!probe.started() || probe.wait_for_exit() != 0) {
      GTEST_SKIP() << "running as root, and setpriv cannot drop the capabilities that ignore file modes";
    }
  }

  // Saves the server's address from the launcher and waits for its window's sign-in page; the window's
  // label, or "" when it did not open.
  std::string save(const InstitutionServer& server) {
    Json saved = invoke("save", {{"address", server.url()}, {"id", nullptr}});
    EXPECT_TRUE(saved.contains("resolved")) << saved.dump();
    if (!saved.contains("resolved")) return {};
    std::string label = std::string(k_institution_prefix) + saved["resolved"].value("id", "");
    EXPECT_TRUE(page_ready(label)) << "the institution window did not load";
    return label;
  }

  // Opens a saved institution's window again from the launcher and waits for its sign-in page.
  bool connect(const std::string& label) {
    Json connected = invoke("connect", {{"id", label.substr(k_institution_prefix.size())}});
    EXPECT_EQ(connected, Json({{"resolved", nullptr}})) << connected.dump();
    return page_ready(label);
  }

  // How many pixels of the X screen show `colour`, from a screenshot taken now; none when the screen
  // cannot be read.
  std::size_t on_screen(const Colour& colour) {
    const fs::path shot = m_root / "screen.rgb";
    fs::remove(shot);
    e2e::Process import({"import", "-window", "root", "-depth", "8", "rgb:" + shot.string()}, environment());
    if (!import.started() || import.wait_for_exit() != 0) return 0;
    const std::string pixels = read_file(shot);
    std::size_t count = 0;
    for (std::size_t i = 0; i + 2 < pixels.size(); i += 3) {
      bool same = true;
      for (std::size_t c = 0; c < 3; ++c) {
        same = same && std::abs(static_cast<unsigned char>(pixels[i + c]) - colour[c]) <= 2;
      }
      count += same ? 1 : 0;
    }
    return count;
  }
  // The sign-in page of that colour fills most of its 1240 x 820 window on the screen.
  bool page_on_screen(const Colour& colour) { return on_screen(colour) > 500'000; }

  Json cookies(const std::string& label) { return m_probe->eval_value(label, "return document.cookie;"); }

  // Saves the server's address and signs in as its pages do, with a cookie kept on disk ("kept") and one
  // of the session ("passing"); the window's label, or "" when that failed.
  std::string signed_in(const InstitutionServer& server) {
    const std::string label = save(server);
    if (label.empty()) return {};
    Json set = m_probe->eval_value(label, R"JS(
      document.cookie = 'kept=yes; max-age=86400; secure; samesite=lax';
      document.cookie = 'passing=yes; secure; samesite=lax';
      return document.cookie;
    )JS");
    EXPECT_EQ(set, "kept=yes; passing=yes");
    return set == "kept=yes; passing=yes" ? label : std::string();
  }

  std::vector<std::string> downloaded() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads())) names.push_back(entry.path().filename());
    return names;
  }

  std::unique_ptr<InstitutionServer> m_campus;
  std::unique_ptr<InstitutionServer> m_other;
};

// Closing the program and starting it again is like closing a window and opening it again: a persistent
// cookie stays, a session cookie goes, and another institution never sees either.
TEST_F(WebViews, SignInSurvivesARestartInItsOwnInstitutionOnly) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string campus = signed_in(*m_campus);
  ASSERT_FALSE(campus.empty());
  const std::string other = save(*m_other);
  ASSERT_FALSE(other.empty());
  EXPECT_EQ(cookies(other), "");

  ASSERT_NO_FATAL_FAILURE(quit());
  // On disk, in the institution's own data folder, is the persistent cookie only.
  const std::string stored = stored_cookies(campus.substr(k_institution_prefix.size()));
  EXPECT_NE(stored.find("kept"), std::string::npos);
  EXPECT_EQ(stored.find("passing"), std::string::npos);

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(connect(campus));
  EXPECT_EQ(cookies(campus), "kept=yes");
  ASSERT_TRUE(connect(other));
  EXPECT_EQ(cookies(other), "");
}

// The local data folder cannot be used: the launcher still opens, the store commands answer the load's
// message, and what was in the folder's place is left exactly as it was.
TEST_F(WebViews, AnUnusableDataFolderNeverStopsStartUp) {
  struct Case {
    const char* name;
    bool file_in_place;  // otherwise a folder that its owner may not enter
  };
  const Case cases[] = {{"a file in place of the folder", true}, {"a folder nobody may enter", false}};
  const std::string institutions = R"({"institutions":[],"last":null})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> wrapper;
    fs::remove_all(m_root / "data");
    fs::remove_all(m_root / "cache");
    fs::create_directories(m_root / "cache");
    if (c.file_in_place) {
      write_file(data_dir(), "not a folder");
    } else {
      ASSERT_NO_FATAL_FAILURE(bind_by_file_modes(wrapper));
      if (IsSkipped()) return;
      write_file(institutions_file(), institutions);
      fs::permissions(data_dir(), fs::perms::none, fs::perm_options::replace);
    }

    ASSERT_NO_FATAL_FAILURE(start(wrapper));
    Json listed = invoke("list");
    ASSERT_TRUE(listed.contains("rejected")) << listed.dump();
    ASSERT_TRUE(listed["rejected"].is_string()) << listed.dump();
    EXPECT_FALSE(listed["rejected"].get<std::string>().empty());

    ASSERT_NO_FATAL_FAILURE(quit());
    if (c.file_in_place) {
      EXPECT_TRUE(fs::is_regular_file(data_dir()));
      EXPECT_EQ(read_file(data_dir()), "not a folder");
    } else {
      EXPECT_EQ(fs::status(data_dir()).permissions() & fs::perms::all, fs::perms::none);
      fs::permissions(data_dir(), fs::perms::owner_all, fs::perm_options::replace);
      EXPECT_EQ(read_file(institutions_file()), institutions);
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(data_dir())) names.push_back(entry.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"institutions.json"});
    }
  }
}

// What a browser data store keeps, sign-in cookies above all, is for its owner only: the folders of the
// store and of its cache are open to their owner alone and the cookie database readable by its owner
// alone, when the program makes them and when an earlier build left them open to everyone.
TEST_F(WebViews, BrowserDataIsOpenToItsOwnerOnly) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string campus = save(*m_campus);
  ASSERT_FALSE(campus.empty());
  const std::string id = campus.substr(k_institution_prefix.size());
  const std::vector<fs::path> folders = {data_dir(),        data_dir() / "web-data",  store_folder(id),
                                         store_folder("default"), cache_dir(),    cache_dir() / "web-data",
                                         store_cache(id),   store_cache("default")};
  auto set_cookie = [&](const std::string& name) {
    const std::string script = "document.cookie = '" + name + "=yes; max-age=86400; secure; samesite=lax'; return true;";
    ASSERT_EQ(m_probe->eval_value(campus, script), true);
    ASSERT_TRUE(wait_until([&] { return stored_cookies(id).find(name) != std::string::npos; }))
        << "the cookie never reached the disk";
  };
  auto expect_owners_only = [&] {
    for (const auto& folder : folders) EXPECT_EQ(mode(folder), 0700) << folder;
    int databases = 0;
    for (const auto& entry : fs::directory_iterator(store_folder(id))) {
      if (!entry.path().filename().string().starts_with("cookies")) continue;
      ++databases;
      EXPECT_EQ(mode(entry.path()), 0600) << entry.path();
    }
    EXPECT_GE(databases, 1);
  };

  ASSERT_NO_FATAL_FAILURE(set_cookie("first"));
  {
    SCOPED_TRACE("made by the program");
    expect_owners_only();
  }
  ASSERT_NO_FATAL_FAILURE(quit());

  // The modes an earlier build left: folders that anyone may list and enter, a cookie database anyone may
  // read.
  for (const auto& folder : folders) fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
  for (const auto& entry : fs::directory_iterator(store_folder(id))) {
    if (entry.path().filename().string().starts_with("cookies")) {
      fs::permissions(entry.path(), fs::perms(0644), fs::perm_options::replace);
    }
  }
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(connect(campus));
  EXPECT_EQ(cookies(campus), "first=yes") << "the earlier cookie database was not the one used";
  ASSERT_NO_FATAL_FAILURE(set_cookie("second"));
  {
    SCOPED_TRACE("left open by an earlier build");
    expect_owners_only();
  }
}

// An institution whose browser data folder cannot be used does not open with its data kept in memory
// instead (which would sign the user out at the next start without a word): connect answers the system's
// message, and so does save as its open error, no window opens, and what is in the folder's place stays
// as it was. The launcher's own store keeps falling back to memory, so the program still starts.
TEST_F(WebViews, AnInstitutionWhoseDataFolderCannotBeUsedDoesNotOpen) {
  const std::string id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  struct Case {
    const char* name;
    bool every_store;   // the obstacle is the folder of every store rather than the institution's own
    bool file_in_place; // otherwise a folder that its owner may not enter
    int error;          // the system's error that the answer carries
  };
  const Case cases[] = {
      {"a file in place of the institution's folder", false, true, ENOTDIR},
      {"an institution's folder nobody may enter", false, false, EACCES},
      {"a file in place of the folder of every store", true, true, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(m_root / "data");
    fs::remove_all(m_root / "cache");
    fs::create_directories(m_root / "cache");
    list_institution(*m_campus, id);
    const fs::path obstacle = c.every_store ? data_dir() / "web-data" : store_folder(id);
    std::vector<std::string> wrapper;
    if (c.file_in_place) {
      write_file(obstacle, "not a folder");
      ASSERT_TRUE(fs::is_regular_file(obstacle)) << obstacle << " could not be made a file";
    } else {
      ASSERT_NO_FATAL_FAILURE(bind_by_file_modes(wrapper));
      if (IsSkipped()) return;
      write_file(obstacle / "kept", "the user's");
      fs::permissions(obstacle, fs::perms::none, fs::perm_options::replace);
    }

    ASSERT_NO_FATAL_FAILURE(start(wrapper));
    const std::string message = std::strerror(c.error);
    Json connected = invoke("connect", {{"id", id}});
    ASSERT_TRUE(connected.contains("rejected")) << connected.dump();
    EXPECT_NE(connected["rejected"].get<std::string>().find(message), std::string::npos) << connected.dump();
    EXPECT_TRUE(m_probe->window(std::string(k_institution_prefix) + id).is_null());
    if (c.every_store) {
      Json saved = invoke("save", {{"address", m_other->url()}, {"id", nullptr}});
      ASSERT_TRUE(saved.contains("resolved")) << saved.dump();
      ASSERT_TRUE(saved["resolved"]["open_error"].is_string()) << saved.dump();
      EXPECT_NE(saved["resolved"]["open_error"].get<std::string>().find(message), std::string::npos) << saved.dump();
    }
    EXPECT_EQ(m_probe->windows().size(), 1u) << m_probe->windows().dump();
    ASSERT_NO_FATAL_FAILURE(quit());

    EXPECT_FALSE(fs::exists(store_cache(id))) << "the store's cache was made all the same";
    if (c.file_in_place) {
      EXPECT_TRUE(fs::is_regular_file(obstacle));
      EXPECT_EQ(read_file(obstacle), "not a folder");
    } else {
      EXPECT_EQ(mode(obstacle), 0);
      fs::permissions(obstacle, fs::perms::owner_all, fs::perm_options::replace);
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(obstacle)) names.push_back(entry.path().filename());
      EXPECT_EQ(names, std::vector<std::string>{"kept"});
      EXPECT_EQ(read_file(obstacle / "kept"), "the user's");
    }
  }
}

// The data and cache folders are the user's to put where they like, on another disk behind a symbolic
// link for one: through such a link an institution opens and keeps its sign-in across a restart, the
// launcher's own store is kept on disk rather than in memory, and the folder the link leads to is narrowed
// to its owner as the folder itself would be. Inside them nothing of a store is reached through a link: an
// institution whose store, or the folder of every store, is one does not open, and the link and what it
// leads to stay as they were.
TEST_F(WebViews, TheDataAndCacheFoldersMayBeLinksWhatIsInsideThemMayNot) {
  const std::string id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const std::string label = std::string(k_institution_prefix) + id;
  struct Case {
    const char* name;
    fs::path link;
    bool opens;
  };
  const Case cases[] = {
      {"the data folder is a link", data_dir(), true},
      {"the cache folder is a link", cache_dir(), true},
      {"the folder of every store is a link", data_dir() / "web-data", false},
      {"the institution's store is a link", store_folder(id), false},
  };
  const fs::path disk = m_root / "other-disk";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& folder : {m_root / "data", m_root / "cache", disk}) fs::remove_all(folder);
    fs::create_directories(m_root / "cache");
    fs::create_directories(disk);
    fs::permissions(disk, fs::perms(0755), fs::perm_options::replace);
    fs::create_directories(c.link.parent_path());
    fs::create_directory_symlink(disk, c.link);
    list_institution(*m_campus, id);

    ASSERT_NO_FATAL_FAILURE(start());
    Json connected = invoke("connect", {{"id", id}});
    if (!c.opens) {
      ASSERT_TRUE(connected.contains("rejected")) << connected.dump();
      EXPECT_EQ(connected["rejected"], "the folder " + c.link.string() + " cannot be used: it is a symbolic link");
      EXPECT_TRUE(m_probe->window(label).is_null());
      ASSERT_NO_FATAL_FAILURE(quit());
      EXPECT_TRUE(fs::is_symlink(c.link));
      EXPECT_EQ(mode(disk), 0755);
      EXPECT_TRUE(fs::is_empty(disk)) << "something was made through the link";
      continue;
    }
    if (connected != Json({{"resolved", nullptr}})) {
      ADD_FAILURE() << "the institution did not open: " << connected.dump();
      ASSERT_NO_FATAL_FAILURE(quit());
      continue;
    }
    ASSERT_TRUE(page_ready(label));
    EXPECT_EQ(m_probe->eval_value(label, R"JS(
      document.cookie = 'kept=yes; max-age=86400; secure; samesite=lax';
      return document.cookie;
    )JS"),
              "kept=yes");
    ASSERT_NO_FATAL_FAILURE(quit());

    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(mode(disk), 0700);
    EXPECT_TRUE(fs::is_directory(disk / "web-data" / store_name(id)));
    EXPECT_TRUE(fs::is_directory(disk / "web-data" / "default")) << "the launcher's store is not on disk";
    EXPECT_NE(stored_cookies(id).find("kept"), std::string::npos);

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(connect(label));
    EXPECT_EQ(cookies(label), "kept=yes");
    ASSERT_NO_FATAL_FAILURE(quit());
  }
}

// A folder of a store that someone replaces by a symbolic link while the program runs is refused when the
// institution's window opens again, as it is at the first opening of a run: the window does not open, and
// nothing is made where the link leads. Put back, the folder serves the window again.
//
// The window is closed before its sign-in page has arrived: what the engine writes for a page it loaded
// (its cache, the site's storage) it writes a while later, when the window may be gone and the folder
// swapped, and that would tell nothing about the opening that follows.
TEST_F(WebViews, AStoreFolderSwappedForALinkDuringARunIsRefusedAtTheNextOpening) {
  const std::string id = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  const std::string label = std::string(k_institution_prefix) + id;
  const fs::path cases[] = {store_folder(id), store_cache(id), data_dir() / "web-data", cache_dir() / "web-data"};
  // Where the link in place of each folder leads.
  auto target_of = [&](const fs::path& folder) {
    return m_root / ("target-" + std::to_string(std::ranges::find(cases, folder) - std::begin(cases)));
  };
  list_institution(*m_campus, id);
  ASSERT_NO_FATAL_FAILURE(start());
  for (const fs::path& folder : cases) {
    SCOPED_TRACE(folder);
    std::promise<void> answer = m_campus->hold_next_sign_in();
    ASSERT_EQ(invoke("connect", {{"id", id}}), Json({{"resolved", nullptr}})) << "the folder in place is refused";
    ASSERT_TRUE(m_probe->request({{"op", "close"}, {"label", label}}).value("ok", false));
    ASSERT_TRUE(wait_until([&] { return m_probe->window(label).is_null(); })) << "the window did not close";
    answer.set_value();

    const fs::path aside = folder.string() + ".aside";
    fs::create_directories(target_of(folder));
    fs::rename(folder, aside);
    fs::create_directory_symlink(target_of(folder), folder);
    ASSERT_EQ(invoke("connect", {{"id", id}}),
              Json({{"rejected", "the folder " + folder.string() + " cannot be used: it is a symbolic link"}}));
    EXPECT_TRUE(m_probe->window(label).is_null()) << "a window was made all the same";
    fs::remove(folder);
    fs::rename(aside, folder);
  }
  ASSERT_NO_FATAL_FAILURE(quit());
  for (const fs::path& folder : cases) {
    std::vector<std::string> made;
    for (const auto& entry : fs::recursive_directory_iterator(target_of(folder))) {
      made.push_back(fs::relative(entry.path(), target_of(folder)));
    }
    EXPECT_TRUE(made.empty()) << "made through the link in place of " << folder << ": " << Json(made).dump();
  }
}

// Disconnecting a window and connecting again keeps the user signed in, with the cookies of the session
// as with those kept on disk: the browser session stays with its institution while the institution does.
TEST_F(WebViews, DisconnectingAWindowKeepsItsSignIn) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string campus = signed_in(*m_campus);
  ASSERT_FALSE(campus.empty());
  ASSERT_TRUE(focus(campus));
  ASSERT_TRUE(m_probe->activate("menu.disconnect"));
  ASSERT_TRUE(wait_until([&] { return m_probe->window(campus).is_null(); }, e2e::k_step_deadline)) << "the window did not close";
  ASSERT_TRUE(connect(campus));
  EXPECT_EQ(cookies(campus), "kept=yes; passing=yes");
}

// Institutions saved and removed again and again in one run, under the usual soft limit of 1024 open
// files: every command answers, and neither the program nor WebKit's network process keeps files open
// for the institutions that are gone, whose data stays on disk all the same.
TEST_F(WebViews, TheSessionsOfRemovedInstitutionsAreLetGo) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1024) GTEST_SKIP() << "the hard limit is below 1024 files";
  ASSERT_NO_FATAL_FAILURE(start({"prlimit", "--nofile=1024:", "--"}));
  const pid_t host = m_host->pid();

  std::vector<std::string> ids;
  // One institution saved, opened and removed; false, with a failure, when a command did not answer as it
  // should.
  auto come_and_go = [&]() -> bool {
    Json saved = invoke("save", {{"address", m_campus->url()}, {"id", nullptr}});
    if (!saved.contains("resolved") || !saved["resolved"]["open_error"].is_null()) {
      ADD_FAILURE() << "save, after " << ids.size() << ": " << saved.dump();
      return false;
    }
    ids.push_back(saved["resolved"].value("id", ""));
    Json removed = invoke("remove", {{"id", ids.back()}});
    if (removed != Json({{"resolved", nullptr}})) {
      ADD_FAILURE() << "remove, after " << ids.size() << ": " << removed.dump();
      return false;
    }
    return wait_until([&] { return m_probe->windows().size() == 1; }, e2e::k_step_deadline);
  };

  // The first institutions start what every later one shares (the network process, a web process).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(come_and_go());
  pid_t network = -1;
  ASSERT_TRUE(wait_until([&] { return (network = network_process(host)) > 0; })) << "no network process";
  EXPECT_EQ(soft_open_file_limit(network), 1024);
  const int program_before = open_files(host);
  const int network_before = open_files(network);
  ASSERT_GT(program_before, 0);
  ASSERT_GT(network_before, 0);

  for (int i = 0; i < 300; ++i) ASSERT_TRUE(come_and_go()) << "round " << i;

  EXPECT_EQ(network_process(host), network) << "the network process was replaced";
  constexpr int k_slack = 16;
  int program_after = 0;
  int network_after = 0;
  ASSERT_TRUE(wait_until([&] {
    program_after = open_files(host);
    network_after = open_files(network);
    return program_after <= program_before + k_slack && network_after <= network_before + k_slack;
  })) << "open files of the program: " << program_before << " then " << program_after
      << "; of the network process: " << network_before << " then " << network_after;
  for (const auto& gone : ids) EXPECT_TRUE(fs::is_directory(store_folder(gone))) << gone;
}

// The application's own pages answer the windows the shell built for them, and nothing an institution
// page asks for, whatever the element that asks.
TEST_F(WebViews, TheApplicationsPagesServeOnlyItsOwnWindows) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string campus = save(*m_campus);
  ASSERT_FALSE(campus.empty());
  Json outcomes = m_probe->eval_value(campus, R"JS(
    const keys = ['index.html', 'app.js', 'style.css', 'help.html', 'help.css', 'halvix-mark.svg'];
    // Each attempt says 'loaded' or 'failed'; an element that reports neither within the wait failed.
    const settle = (element, attach) => new Promise(resolve => {
      const timer = setTimeout(() => resolve('failed'), 4000);
      element.onload = () => { clearTimeout(timer); resolve('loaded'); };
      element.onerror = () => { clearTimeout(timer); resolve('failed'); };
      attach(element);
    });
    const attempts = {
      script: url => { const s = document.createElement('script'); s.src = url;
                       return settle(s, e => document.head.appendChild(e)); },
      style: url => { const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = url;
                      return settle(l, e => document.head.appendChild(e)); },
      image: url => { const i = new Image(); return settle(i, e => { e.src = url; }); },
      fetch: url => fetch(url, {mode: 'no-cors'}).then(() => 'loaded', () => 'failed'),
      // A frame that showed the page holds a document of another origin, which this page cannot read.
      frame: url => new Promise(resolve => {
        const frame = document.createElement('iframe');
        frame.src = url;
        document.body.appendChild(frame);
        setTimeout(() => {
          let readable = false;
          try { readable = frame.contentDocument !== null && frame.contentDocument.URL === 'about:blank'; } catch (e) {}
          resolve(readable ? 'failed' : 'loaded');
        }, 4000);
      }),
    };
    const outcomes = {};
    await Promise.all(keys.flatMap(key => Object.entries(attempts).map(async ([kind, attempt]) => {
      outcomes[kind + ' ' + key] = await attempt('halvix-app://localhost/' + key);
    })));
    return outcomes;
  )JS");
  ASSERT_TRUE(outcomes.is_object()) << outcomes.dump();
  EXPECT_EQ(outcomes.size(), 30u);
  for (const auto& [attempt, outcome] : outcomes.items()) EXPECT_EQ(outcome, "failed") << attempt;

  // The launcher and help pages still get every script, style sheet and image of theirs.
  ASSERT_TRUE(m_probe->activate("menu.docs"));
  ASSERT_TRUE(page_ready("desktop-help"));
  const std::string loaded_everything = R"JS(
    const images = [...document.images];
    const sheets = [...document.styleSheets];
    return {
      images: images.length > 0 && images.every(image => image.complete && image.naturalWidth > 0),
      sheets: sheets.length > 0 && sheets.every(sheet => sheet.cssRules.length > 0),
    };
  )JS";
  for (const char* label : {"launcher", "desktop-help"}) {
    SCOPED_TRACE(label);
    Json seen = m_probe->eval_value(label, loaded_everything);
    EXPECT_EQ(seen, Json({{"images", true}, {"sheets", true}})) << seen.dump();
  }
  // The launcher's script ran: it asked for the list and drew it.
  EXPECT_EQ(m_probe->eval_value("launcher", "return document.getElementById('profiles').getAttribute('aria-busy');"),
            "false");
}

// A window whose web process ends shows its last allowed page again by itself, once within a short
// while; Reload still works after that.
TEST_F(WebViews, AWindowWhoseWebProcessEndsShowsItsPageAgainOnce) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string campus = save(*m_campus);
  ASSERT_FALSE(campus.empty());
  const std::string sign_in = m_campus->url() + "sign-in";

  // The server sends the window to a local file, which the engine answers by ending the web process.
  ASSERT_TRUE(marked(campus));
  const auto before_first_end = std::chrono::steady_clock::now();
  ASSERT_TRUE(m_probe->eval(campus, "location.href = '/to-file'; return true;").value("ok", false));
  ASSERT_TRUE(wait_until([&] { return m_campus->requests("/to-file") == 1; }));
  ASSERT_TRUE(wait_until([&] { return m_campus->requests("/sign-in") == 2; })) << "the page did not come back";
  ASSERT_TRUE(fresh(campus));
  EXPECT_EQ(window_url(campus), sign_in);
  ASSERT_TRUE(wait_until([&] { return page_on_screen(k_even_load); })) << on_screen(k_even_load);

  // Ended again within the interval: no second automatic load. The process ends within the probe's
  // request, so the interval is known to hold when the time since before the first end is shorter. On a
  // machine so busy that the steps above took longer, the window may rightly load its page by itself
  // again, and only the user's Reload is checked.
  ASSERT_TRUE(marked(campus));
  ASSERT_TRUE(m_probe->request({{"op", "terminate"}, {"label", campus}}).value("ok", false));
  const bool within_interval = std::chrono::steady_clock::now() - before_first_end < k_recovery_interval;
  if (within_interval) {
    EXPECT_FALSE(wait_until([&] { return m_campus->requests("/sign-in") > 2; }, 5s));
    EXPECT_NE(m_probe->eval_value(campus, "return window.__mark;"), 1) << "the web process was not ended";
  }

  // The user's Reload brings it back.
  ASSERT_TRUE(focus(campus));
  ASSERT_TRUE(m_probe->activate("menu.reload"));
  ASSERT_TRUE(wait_until([&] { return m_campus->requests("/sign-in") >= 3; }));
  ASSERT_TRUE(fresh(campus));
  const std::size_t loads = m_campus->requests("/sign-in");
  if (within_interval) {
    EXPECT_EQ(loads, 3u);
  }
  const Colour shown = loads % 2 == 1 ? k_odd_load : k_even_load;
  ASSERT_TRUE(wait_until([&] { return page_on_screen(shown); })) << on_screen(shown);

  // The application's own windows come back the same way, each on its own.
  ASSERT_TRUE(m_probe->activate("menu.docs"));
  ASSERT_TRUE(page_ready("desktop-help"));
  for (const char* label : {"launcher", "desktop-help"}) {
    SCOPED_TRACE(label);
    const std::string url = window_url(label);
    ASSERT_TRUE(marked(label));
    ASSERT_TRUE(m_probe->request({{"op", "terminate"}, {"label", label}}).value("ok", false));
    ASSERT_TRUE(fresh(label));
    EXPECT_EQ(window_url(label), url);
  }
  ASSERT_TRUE(page_ready("launcher", k_bridge_ready));
}

// A Reload that comes while the window is still loading finishes with the page the window showed, or was
// bringing back, loaded afresh: the window does not stay loading for good.
TEST_F(WebViews, AReloadWhileAPageLoadsFinishesLoading) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string campus = save(*m_campus);
  ASSERT_FALSE(campus.empty());
  ASSERT_TRUE(focus(campus));
  struct Case {
    const char* load;
    Json start;  // what sets the load going
  };
  // Either way the window ends on the page it showed: a navigation the page started is dropped like
  // in any browser.
  const Case cases[] = {
      {"the page shown again after its web process ended", {{"op", "terminate"}, {"label", campus}}},
      {"a link followed on the page",
       {{"op", "eval"}, {"label", campus}, {"script", "location.href = '/sign-in?again'; return true;"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.load);
    ASSERT_TRUE(marked(campus));
    const std::size_t before = m_campus->requests("/sign-in");
    std::promise<void> answer = m_campus->hold_next_sign_in();
    ASSERT_TRUE(m_probe->request(test.start).value("ok", false));
    // The server has the request and holds its answer back: the window is loading. A load the page
    // started reaches the server from the web process, and may do so before the window hears of it.
    ASSERT_TRUE(wait_until([&] { return m_campus->requests("/sign-in") == before + 1; }));
    ASSERT_TRUE(wait_until([&] { return m_probe->window(campus).value("loading", false); }));
    ASSERT_TRUE(m_probe->activate("menu.reload"));
    ASSERT_TRUE(wait_until([&] { return m_campus->requests("/sign-in") == before + 2; })) << "no new request";
    answer.set_value();
    ASSERT_TRUE(fresh(campus)) << m_probe->window(campus).dump();
    EXPECT_EQ(window_url(campus), m_campus->url() + "sign-in");
  }
}

// A page that opens a blob as a page, not as a file with a name, is refused and reported like any other
// refused navigation; nothing is saved.
TEST_F(WebViews, ABlobPageIsRefusedAndReported) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string campus = save(*m_campus);
  ASSERT_FALSE(campus.empty());
  const std::string sign_in = m_campus->url() + "sign-in";
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"the page's address set to a blob",
       "location.href = URL.createObjectURL(new Blob(['made here'], {type: 'text/plain'}));"},
      {"a link to a blob without a file name",
       "const link = document.createElement('a');"
       "link.href = URL.createObjectURL(new Blob(['<p>made here</p>'], {type: 'text/html'}));"
       "document.body.appendChild(link); link.click();"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(page_ready(campus));
    const int before = blocked();
    ASSERT_GE(before, 0);
    const std::string script = std::string("window.__mark = 1;") + c.script + " return true;";
    ASSERT_TRUE(m_probe->eval(campus, script).value("ok", false));
    ASSERT_TRUE(wait_until([&] { return blocked() == before + 1; }, e2e::k_step_deadline)) << "the refusal was not reported";
    EXPECT_EQ(window_url(campus), sign_in);
    EXPECT_EQ(m_probe->eval_value(campus, "return window.__mark;"), 1) << "the page was left";
    EXPECT_EQ(downloaded(), std::vector<std::string>{});
  }
}

}  // namespace
