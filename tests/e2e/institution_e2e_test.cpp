// End-to-end tests of institution windows: the real application (halvix-desktop-e2e) under Xvfb and a
// private D-Bus session, against an HTTPS institution server on 127.0.0.1 whose certificate comes from a
// test CA that tests/support/with_test_ca made trusted for this process and its children. The launcher
// page is driven through the bridge exactly as its own script calls it.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "https_server.h"
#include "files/temp_file.h"
#include "shell/gtk/download_staging.h"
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

std::string html(const std::string& title) {
  return "<!doctype html><html><head><title>" + title + "</title></head><body><p id=\"page\">" + title +
         "</p></body></html>";
}

ServerReply page(const std::string& title) {
  return {.status = 200, .headers = {{"Content-Type", "text/html; charset=utf-8"}}, .body = html(title)};
}

// A page that makes a file itself and offers it as a download the way web applications do: a blob and a
// link with "download" that its script clicks. The file's name comes after "#" in the page's address, and
// its content names the origin of the page that made it.
constexpr const char* k_blob_offer = R"HTML(<!doctype html><html><head><title>Offer</title></head><body>
<script>
  const blob = new Blob(['made at ' + location.origin], {type: 'text/plain'});
  const link = document.createElement('a');
  link.download = decodeURIComponent(location.hash.slice(1));
  link.href = URL.createObjectURL(blob);
  document.body.appendChild(link);
  link.click();
</script></body></html>)HTML";

// A file the server offers for download under `name`; `gate`, when valid, holds the transfer open until
// the test releases it. The server compresses text for clients that accept it and sends a compressed body
// only when it ends, so a held file is sent as bytes of no particular type.
ServerReply attachment(const std::string& name, const std::string& body, std::shared_future<void> gate = {}) {
  return ServerReply{.status = 200,
                     .headers = {{"Content-Type", gate.valid() ? "application/octet-stream" : "text/plain"},
                                 {"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                     .body = body,
                     .hold_until = std::move(gate)};
}

// An institution server publishing a discovery document that approves `localhost` on the same port as
// a sign-in origin (the server itself is 127.0.0.1, so that is another origin), a sign-in page, a
// home page, two files offered for download, a page offering a file it made itself, and whatever
// `extra` routes a test adds.
class InstitutionServer {
 public:
  static std::expected<std::unique_ptr<InstitutionServer>, std::string> start(
      std::map<std::string, HttpsServer::Handler> extra = {}) {
    const auto& ca = test_support::trusted_test_ca();
    if (!ca) return std::unexpected(ca.error());
    auto certificate = ca->issue({"localhost"}, {"127.0.0.1"});
    if (!certificate) return std::unexpected(certificate.error());
    auto made = std::make_unique<InstitutionServer>();
    auto* self = made.get();
    auto offer = [](const std::string& name, const std::string& body) {
      return [name, body](const ServerRequest&) { return attachment(name, body); };
    };
    std::map<std::string, HttpsServer::Handler> routes = {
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
        {"/files/report.txt", offer("report.txt", "quarterly report")},
        {"/files/taken.txt", offer("taken.txt", "from the server")},
        {"/offer",
         [](const ServerRequest&) {
           return ServerReply{.status = 200,
                              .headers = {{"Content-Type", "text/html; charset=utf-8"}},
                              .body = k_blob_offer};
         }},
    };
    routes.merge(extra);
    auto server = HttpsServer::start(*certificate, std::move(routes));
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

class InstitutionWindows : public e2e::HostTest {
 protected:
  // The verification client and the web view both talk to the server on 127.0.0.1 directly.
  InstitutionWindows()
      : HostTest("halvix-e2e-institution", {"no_proxy=127.0.0.1,localhost", "NO_PROXY=127.0.0.1,localhost"}) {}

  void SetUp() override {
    HostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto server = InstitutionServer::start(std::move(m_extra_routes));
    if (!server) GTEST_SKIP() << "no trusted institution server: " << server.error();
    m_server = std::move(*server);
    fs::create_directories(downloads());
    start();
  }
  void TearDown() override {
    HostTest::TearDown();
    m_server.reset();
  }

  fs::path downloads() const { return m_root / "home" / "Downloads"; }

  void start() {
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_TRUE(page_ready("launcher")) << "the launcher page did not load";
    ASSERT_NO_FATAL_FAILURE(count_blocked_navigations());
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
  // Routes a test adds to the server before it starts.
  std::map<std::string, HttpsServer::Handler> m_extra_routes;
};

TEST_F(InstitutionWindows, SaveOpensConnectRaisesRemoveCloses) {
  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const std::string label = "institution-" + id;
  Json window = m_probe->window(label);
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
  ASSERT_TRUE(wait_until([&] { return m_probe->window(label).is_null(); }, e2e::k_step_deadline));
  EXPECT_EQ(read_file(institutions_file()).find(id), std::string::npos);
  EXPECT_EQ(Json::parse(read_file(institutions_file()))["institutions"], Json::array());

  // Connecting again to a removed institution finds nothing.
  EXPECT_EQ(invoke("connect", {{"id", id}}), Json({{"rejected", "This institution was not found."}}));
}

// Another copy of the program in the same HOME, as another login of the same user runs it: a display and a
// D-Bus session of its own (scripts/with-display) and a probe of its own. It is quit through its menu, so
// that its display and session end with it.
class OtherCopy {
 public:
  OtherCopy(std::vector<std::string> environment, const fs::path& probe) {
    std::erase_if(environment, [](const std::string& variable) { return variable.starts_with("HALVIX_E2E_PROBE="); });
    environment.push_back("HALVIX_E2E_PROBE=" + probe.string());
    fs::remove(probe);
    m_process = std::make_unique<e2e::Process>(std::vector<std::string>{HALVIX_WITH_DISPLAY, HALVIX_E2E_HOST},
                                               environment);
    m_connected = m_process->started() && m_probe.connect(probe);
  }
  OtherCopy(const OtherCopy&) = delete;
  OtherCopy& operator=(const OtherCopy&) = delete;
  ~OtherCopy() {
    if (m_connected && m_probe.activate("menu.quit")) m_process->wait_for_exit();
  }

  // Whether its launcher page has run its start-up to the end.
  bool started() {
    return m_connected && wait_until([&] {
             Json ready = m_probe.eval_value("launcher", "if (typeof started === 'undefined') return false; "
                                                         "await started; return true;");
             return ready == true;
           });
  }
  // What its launcher page shows, read from the page without calling any command: the ids of the rows,
  // the count and the error banner's title, if it is shown.
  Json page() {
    return m_probe.eval_value("launcher", R"JS(
      const banner = document.getElementById('connection-error');
      return {
        rows: Array.from(document.querySelectorAll('#profiles > article'), (row) => row.dataset.id),
        count: document.getElementById('count').textContent,
        banner: banner.hidden ? null : document.getElementById('error-title').textContent,
      };
    )JS");
  }

 private:
  std::unique_ptr<e2e::Process> m_process;
  e2e::Probe m_probe;
  bool m_connected = false;
};

// Two copies of the program on one HOME: what one saves or removes shows in the other's launcher without
// anything done there, and nothing else about that page changes.
TEST_F(InstitutionWindows, AnotherCopysChangesShowInTheLauncherWithoutAnythingDoneThere) {
  OtherCopy other(environment(), m_root / "other-probe.sock");
  ASSERT_TRUE(other.started()) << "the other copy's launcher page did not finish its start-up";
  ASSERT_EQ(other.page(), Json({{"rows", Json::array()}, {"count", "0"}, {"banner", nullptr}}));

  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const Json listed = {{"rows", {id}}, {"count", "1"}, {"banner", nullptr}};
  ASSERT_TRUE(wait_until([&] { return other.page() == listed; }, 60s)) << other.page().dump();

  ASSERT_EQ(invoke("remove", {{"id", id}}), Json({{"resolved", nullptr}}));
  const Json empty = {{"rows", Json::array()}, {"count", "0"}, {"banner", nullptr}};
  EXPECT_TRUE(wait_until([&] { return other.page() == empty; }, 60s)) << other.page().dump();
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
  ASSERT_TRUE(wait_until([&] { return blocked() >= 1; }, e2e::k_step_deadline)) << "navigation-blocked never reached the launcher";
  EXPECT_EQ(m_probe->eval(label, "return window.__mark === 1;")["value"], true) << "the page was left";
  EXPECT_EQ(window_url(label), m_server->url() + "sign-in");

  // A link with a target to the server's own page opens in the same window, and no window appears.
  const int before = blocked();
  ASSERT_TRUE(m_probe->eval(label, "window.open('/home', '_blank'); return true;").value("ok", false));
  ASSERT_TRUE(wait_until([&] { return window_url(label) == m_server->url() + "home"; })) << window_url(label);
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
  ASSERT_TRUE(wait_until([&] { return window_url(label) == m_server->url() + "sign-in?from=link"; }))
      << window_url(label);
  EXPECT_EQ(m_probe->windows().size(), 2u);
  EXPECT_EQ(blocked(), before);

  // The same request to the approved sign-in origin is refused and reported, while navigating there is
  // allowed.
  ASSERT_TRUE(page_ready(label));
  const std::string sso = "https://localhost:" + port + "/sign-in";
  ASSERT_TRUE(m_probe->eval(label, "window.open(" + Json(sso).dump() + "); return true;").value("ok", false));
  ASSERT_TRUE(wait_until([&] { return blocked() == before + 1; }, e2e::k_step_deadline));
  EXPECT_EQ(m_probe->windows().size(), 2u);
  ASSERT_TRUE(m_probe->eval(label, "location.href = " + Json(sso).dump() + "; return true;").value("ok", false));
  ASSERT_TRUE(wait_until([&] { return window_url(label) == sso; })) << window_url(label);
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
  ASSERT_TRUE(wait_until([&] { return !m_probe->window(label).value("loading", true); }));
  ASSERT_TRUE(m_probe->eval(label, "location.href = '/files/report.txt'; return true;").value("ok", false));
  ASSERT_TRUE(wait_until([&] { return read_file(downloads() / "report.txt") == "quarterly report"; }));
  EXPECT_EQ(read_file(downloads() / "taken.txt"), "the user's own file");
  // Nothing else was made up in the folder: no renamed copy, no partial file left behind.
  ASSERT_TRUE(wait_until([&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names == std::vector<std::string>{"report.txt", "taken.txt"};
  }));
}

// A file made by a page is saved like a served one when the page is the server's own. The same file made
// by a page of the approved sign-in origin is refused without a word: no file and no notice. A page of
// the server, framed by that sign-in page, then shows the refusal was about the origin and not the road.
TEST_F(InstitutionWindows, BlobDownloadsAreTakenOnlyFromTheServersOwnPages) {
  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const std::string label = "institution-" + id;
  const std::string server_origin = "https://127.0.0.1:" + std::to_string(m_server->port());
  const std::string sso_origin = "https://localhost:" + std::to_string(m_server->port());
  const int before = blocked();
  ASSERT_GE(before, 0);

  auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(downloads())) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  };

  ASSERT_TRUE(m_probe->eval(label, "location.href = '/offer#report.txt'; return true;").value("ok", false));
  ASSERT_TRUE(wait_until([&] { return read_file(downloads() / "report.txt") == "made at " + server_origin; }))
      << read_file(downloads() / "report.txt");
  ASSERT_TRUE(wait_until([&] { return names() == std::vector<std::string>{"report.txt"}; }));
  EXPECT_EQ(window_url(label), m_server->url() + "offer#report.txt") << "the window showed the blob";
  EXPECT_EQ(blocked(), before);

  const std::string sso_offer = sso_origin + "/offer#elsewhere.txt";
  ASSERT_TRUE(m_probe->eval(label, "location.href = " + Json(sso_offer).dump() + "; return true;").value("ok", false));
  ASSERT_TRUE(wait_until([&] { return window_url(label) == sso_offer; })) << window_url(label);
  ASSERT_TRUE(page_ready(label));
  const std::string framed = m_server->url() + "offer#framed.txt";
  ASSERT_TRUE(m_probe->eval(label, "const frame = document.createElement('iframe'); frame.src = " + Json(framed).dump() +
                                       "; document.body.appendChild(frame); return true;")
                  .value("ok", false));
  ASSERT_TRUE(wait_until([&] { return read_file(downloads() / "framed.txt") == "made at " + server_origin; }))
      << read_file(downloads() / "framed.txt");
  ASSERT_TRUE(wait_until([&] { return names() == std::vector<std::string>{"framed.txt", "report.txt"}; }));
  EXPECT_FALSE(fs::exists(downloads() / "elsewhere.txt"));
  EXPECT_EQ(window_url(label), sso_offer);
  EXPECT_EQ(blocked(), before);
}

// ---------------------------------------------------------------------------------------------------------
// Where downloads may write. Whatever the user or an earlier download left in the download folder, and
// wherever the links there point, a download adds its own name to the folder and changes nothing else,
// inside the folder or outside it.

// What is at `path`, a final symbolic link not followed: its kind and its bytes or the target it names.
std::string describe(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return "nothing";
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path, error).string();
  if (fs::is_directory(status)) return "folder";
  return "file: " + read_file(path);
}

// Every entry below `root` (symbolic links not followed) and what it is; `skip` and its content left out.
std::map<std::string, std::string> tree(const fs::path& root, const fs::path& skip = {}) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!skip.empty() && it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    entries[it->path().lexically_relative(root).string()] = describe(it->path());
  }
  return entries;
}

std::string dump(const std::map<std::string, std::string>& entries) {
  std::string text;
  for (const auto& [name, what] : entries) text += "\n  " + name + ": " + what.substr(0, 80);
  return text;
}

// A name of 250 bytes: with any suffix of the engine's own it would no longer fit a file name.
const std::string k_long_name = std::string(246, 'l') + ".txt";

// What the server sends for the file `name`: more than the engine reads before it decides what a response
// is, so a transfer held open has already reached the download folder.
std::string served(const std::string& name) { return "served as " + name.substr(0, 16) + std::string(2048, '.'); }

// Files the tests download; every one of them ends with a notification unless it is refused.
const std::vector<std::string> k_offered = {"report.txt", "memo.txt", "report.desktop", "notes.txt",
                                            "plan.wkdownload", "plan", "after.txt", k_long_name};
// Files whose transfer the test holds open until it releases them.
const std::vector<std::string> k_held = {"late.txt", "late-report.txt", "interrupted.txt"};

class SafeDownloads : public InstitutionWindows {
 protected:
  SafeDownloads() {
    for (const std::string& name : k_offered) {
      m_extra_routes["/dl/" + name] = [name](const ServerRequest&) { return attachment(name, served(name)); };
    }
    std::shared_future<void> released = m_release.get_future().share();
    for (const std::string& name : k_held) {
      m_extra_routes["/held/" + name] = [name, released](const ServerRequest&) {
        return attachment(name, served(name), released);
      };
    }
    // A transfer that breaks part way: the head promises four times the bytes that come.
    m_extra_routes["/broken/damaged.bin"] = [](const ServerRequest&) {
      return ServerReply{.status = 200,
                         .headers = {{"Content-Type", "application/octet-stream"},
                                     {"Content-Disposition", "attachment; filename=\"damaged.bin\""}},
                         .body = served("damaged.bin"),
                         .promised_length = 4 * served("damaged.bin").size()};
    };
  }

  void SetUp() override {
    InstitutionWindows::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The notifications are seen on their way to the desktop's notification service.
    m_monitor = std::make_unique<e2e::Process>(
        std::vector<std::string>{"dbus-monitor", "--session", "type='method_call'"}, environment(), monitor_log());
    ASSERT_TRUE(m_monitor->started());
    ASSERT_TRUE(wait_until([&] { return read_file(monitor_log()).find("NameLost") != std::string::npos; }))
        << "dbus-monitor did not start monitoring";
  }
  void TearDown() override {
    m_monitor.reset();
    InstitutionWindows::TearDown();
  }

  fs::path home() const { return m_root / "home"; }
  fs::path monitor_log() const { return m_root / "monitor.txt"; }

  // How many notifications with this title the program has sent so far.
  std::size_t notifications(std::string_view title) const {
    const std::string seen = read_file(monitor_log());
    std::size_t count = 0;
    for (auto at = seen.find(title); at != std::string::npos; at = seen.find(title, at + title.size())) ++count;
    return count;
  }
  std::size_t finished() const { return notifications("Download complete") + notifications("Download failed"); }

  // Asks the window's page for a file of the server, as a link to it would.
  void fetch(const std::string& label, const std::string& path) {
    ASSERT_TRUE(m_probe->eval(label, "location.href = " + Json(path).dump() + "; return true;").value("ok", false));
  }

  // Waits until a held transfer has reached the download folder (the engine has started writing).
  bool transfer_begun() {
    return wait_until([&] { return !fs::is_empty(downloads()); });
  }

  std::promise<void> m_release;
  std::unique_ptr<e2e::Process> m_monitor;
};

TEST_F(SafeDownloads, ADownloadAddsItsOwnNameAndChangesNothingElse) {
  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const std::string label = "institution-" + id;

  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // below HOME: path, content
    std::vector<std::string> folders;                        // below HOME
    std::vector<std::pair<std::string, std::string>> links;  // below HOME: path, target below HOME
    std::vector<std::string> downloads;                      // in this order
  };
  const std::vector<Case> cases = {
      {"an ordinary download into an empty folder", {}, {}, {}, {"report.txt"}},
      {"a link beside the name, to a file outside the folder",
       {{"Documents/secret.txt", "the user's secret"}}, {}, {{"Downloads/memo.txt.wkdownload", "Documents/secret.txt"}},
       {"memo.txt"}},
      {"a dangling link beside the name, into the autostart folder",
       {}, {".config/autostart"}, {{"Downloads/report.desktop.wkdownload", ".config/autostart/evil.desktop"}},
       {"report.desktop"}},
      {"the user's own files beside the name",
       {{"Downloads/notes.txt.wkdownload", "draft one"}, {"Downloads/notes.txt.wkdownload~", "draft two"}}, {}, {},
       {"notes.txt"}},
      {"two downloads of the server aimed at the user's backup",
       {{"Downloads/plan.wkdownload~", "the user's backup"}}, {}, {}, {"plan.wkdownload", "plan"}},
      {"a name of 250 bytes", {}, {}, {}, {k_long_name}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& [path, text] : c.files) write_file(home() / path, text);
    for (const auto& folder : c.folders) fs::create_directories(home() / folder);
    for (const auto& [path, target] : c.links) fs::create_symlink(home() / target, home() / path);
    const auto outside = tree(home(), downloads());
    auto expected = tree(downloads());

    for (const std::string& name : c.downloads) {
      const std::size_t before = finished();
      ASSERT_NO_FATAL_FAILURE(fetch(label, "/dl/" + name));
      ASSERT_TRUE(wait_until([&] { return finished() == before + 1; })) << "the download of " << name << " never ended";
      expected[name] = "file: " + served(name);
    }
    // The downloaded names hold the server's files; every other entry, and everything outside the folder
    // (link targets included), is as it was, and nothing was left behind.
    ASSERT_TRUE(wait_until([&] { return tree(downloads()) == expected; }))
        << "found:" << dump(tree(downloads())) << "\nexpected:" << dump(expected);
    EXPECT_EQ(tree(home(), downloads()), outside) << dump(tree(home(), downloads()));

    for (const auto& entry : fs::directory_iterator(downloads())) fs::remove_all(entry.path());
    for (const auto& entry : fs::directory_iterator(home())) {
      if (entry.path() != downloads()) fs::remove_all(entry.path());
    }
  }
  EXPECT_EQ(notifications("Download failed"), 0u);
  EXPECT_EQ(notifications("Download complete"), 7u);
}

// The name was free when the download began, and the user saved a file under it before the transfer
// ended: the user's file stays, the download is reported as failed leaving nothing behind, and the next
// download lands as usual. A transfer that breaks is reported and leaves nothing either.
TEST_F(SafeDownloads, ANameTakenDuringTheTransferKeepsWhatIsThere) {
  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const std::string label = "institution-" + id;

  ASSERT_NO_FATAL_FAILURE(fetch(label, "/held/late.txt"));
  ASSERT_TRUE(transfer_begun());
  write_file(downloads() / "late.txt", "the user's own late.txt");
  m_release.set_value();
  ASSERT_TRUE(wait_until([&] { return notifications("Download failed") == 1; }))
      << "the download that lost its name was not reported";
  const std::map<std::string, std::string> kept = {{"late.txt", "file: the user's own late.txt"}};
  ASSERT_TRUE(wait_until([&] { return tree(downloads()) == kept; })) << dump(tree(downloads()));

  ASSERT_NO_FATAL_FAILURE(fetch(label, "/broken/damaged.bin"));
  ASSERT_TRUE(wait_until([&] { return notifications("Download failed") == 2; }));
  ASSERT_TRUE(wait_until([&] { return tree(downloads()) == kept; })) << dump(tree(downloads()));

  ASSERT_NO_FATAL_FAILURE(fetch(label, "/dl/after.txt"));
  ASSERT_TRUE(wait_until([&] { return notifications("Download complete") == 1; }));
  const std::map<std::string, std::string> both = {{"after.txt", "file: " + served("after.txt")},
                                                   {"late.txt", "file: the user's own late.txt"}};
  ASSERT_TRUE(wait_until([&] { return tree(downloads()) == both; })) << dump(tree(downloads()));
  EXPECT_EQ(notifications("Download complete"), 1u);
  EXPECT_EQ(notifications("Download failed"), 2u);
}

// Removing the institution closes its window while a file is still on its way; the download ends all
// the same and tells the user so.
TEST_F(SafeDownloads, ADownloadThatOutlivesItsWindowStillEndsWithItsNotification) {
  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const std::string label = "institution-" + id;

  ASSERT_NO_FATAL_FAILURE(fetch(label, "/held/late-report.txt"));
  ASSERT_TRUE(transfer_begun());
  Json removed = invoke("remove", {{"id", id}});
  ASSERT_EQ(removed, Json({{"resolved", nullptr}})) << removed.dump();
  ASSERT_TRUE(wait_until([&] { return m_probe->window(label).is_null(); }, e2e::k_step_deadline));
  m_release.set_value();

  // The transfer goes on without the window, so the file lands and the user is told.
  ASSERT_TRUE(wait_until([&] { return notifications("Download complete") == 1; }));
  const std::map<std::string, std::string> landed = {{"late-report.txt", "file: " + served("late-report.txt")}};
  ASSERT_TRUE(wait_until([&] { return tree(downloads()) == landed; })) << dump(tree(downloads()));
  EXPECT_EQ(finished(), 1u);
}

// The program ends in the middle of a transfer (the way a crash would: nothing of it runs afterwards).
// Started again with the same HOME, it leaves nothing of that transfer in the download folder.
TEST_F(SafeDownloads, WhatAnInterruptedDownloadLeftIsClearedAtTheNextStart) {
  const std::string id = save_and_open();
  ASSERT_FALSE(id.empty());
  const std::string label = "institution-" + id;
  write_file(downloads() / "kept.txt", "the user's own file");

  ASSERT_NO_FATAL_FAILURE(fetch(label, "/held/interrupted.txt"));
  ASSERT_TRUE(wait_until([&] { return tree(downloads()).size() > 1; }));
  m_probe.reset();
  m_host.reset();
  ASSERT_GT(tree(downloads()).size(), 1u) << "the transfer left nothing to clear";

  ASSERT_NO_FATAL_FAILURE(start());
  const std::map<std::string, std::string> kept = {{"kept.txt", "file: the user's own file"}};
  ASSERT_TRUE(wait_until([&] { return tree(downloads()) == kept; })) << dump(tree(downloads()));
}

// Another copy of the program, started from another login of the same user (the same HOME, another
// desktop session), is downloading a file and writing its list of institutions while this copy starts.
// This test process plays that copy, holding its staging folder and its temporary file with the program's
// own code. They stay, and so does a staging folder with a file of the user's in it, while what ended
// copies left goes.
TEST_F(InstitutionWindows, AStartLeavesWhatARunningCopyUsesAlone) {
  m_probe.reset();
  m_host.reset();
  fs::create_directories(data_dir());
  auto running = shell::gtk::make_staging_folder(downloads());
  ASSERT_TRUE(running) << running.error();
  write_file(shell::gtk::staged_file(running->path()), "");
  write_file(shell::gtk::staged_file(running->path()).string() + ".wkdownload", "on its way");
  auto writing = file_io::TempFile::create(data_dir());
  ASSERT_TRUE(writing) << writing.error();
  ASSERT_TRUE(writing->write_all("being written"));

  const std::string prefix(shell::gtk::k_staging_prefix);
  write_file(downloads() / (prefix + "Ended1") / "file.wkdownload", "left by an ended copy");
  write_file(data_dir() / ".tmpEnded1", "left by an ended copy");
  write_file(downloads() / (prefix + "Mine01") / "file.wkdownload", "left by an ended copy");
  write_file(downloads() / (prefix + "Mine01") / "notes.txt", "the user's notes");
  auto expected = tree(downloads());
  expected.erase(prefix + "Ended1");
  expected.erase(prefix + "Ended1/file.wkdownload");

  ASSERT_NO_FATAL_FAILURE(start());
  // The clean-ups ran before the launcher window was made.
  EXPECT_EQ(tree(downloads()), expected) << dump(tree(downloads()));
  EXPECT_FALSE(fs::exists(data_dir() / ".tmpEnded1"));
  EXPECT_EQ(read_file(writing->path()), "being written");

  // The other copy finishes: its folder and its file go as the program lets them go.
  const fs::path staging = running->path();
  const fs::path temporary = writing->path();
  running = std::unexpected("");
  writing = std::unexpected("");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(temporary));
}

}  // namespace
