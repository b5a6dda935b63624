// The display-free parts of the GTK shell: serving the embedded pages (Brotli, the policy header, the
// asset origin), reading a page's command request, event delivery script, the main-thread queue and the
// worker runtime, and where downloads are staged before they get their names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "embedded_assets.h"
#include "holding_child.h"
#include "temp_dir.h"
#include "shell/gtk/download_staging.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_assets.h"
#include "shell/gtk/gtk_bridge.h"
#include "shell/gtk/gtk_main_queue.h"
#include "shell/gtk/gtk_window.h"
#include "shell/gtk/gtk_workers.h"

namespace {

using namespace shell::gtk;
using namespace std::chrono_literals;

std::string read_source(const std::string& relative) {
  std::ifstream in(std::string(HALVIX_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---------------------------------------------------------------------------------------------------------
// Assets.

TEST(Brotli, EveryEmbeddedFileDecodesToItsSource) {
  ASSERT_FALSE(assets::files().empty());
  for (const auto& file : assets::files()) {
    SCOPED_TRACE(std::string(file.key));
    auto decoded = brotli_decode(file.brotli);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, read_source("ui" + std::string(file.key)));
  }
}

// The colour a window of the application's pages is filled with before its page draws is the one both
// pages are drawn on, so the page's arrival changes nothing but the content.
TEST(PageBackground, IsTheRootBackgroundOfBothStyleSheets) {
  for (const char* sheet : {"ui/style.css", "ui/help.css"}) {
    SCOPED_TRACE(sheet);
    const std::string css = read_source(sheet);
    const auto root = css.find(":root {");
    ASSERT_NE(root, std::string::npos);
    const std::string rule = css.substr(root, css.find('}', root) - root);
    EXPECT_NE(rule.find("\n  background: " + std::string(assets::page_background) + ";\n"), std::string::npos) << rule;
  }
}

TEST(Brotli, DamagedStreamsFailWithoutOutput) {
  const auto& file = assets::files().front();
  std::vector<std::uint8_t> whole(file.brotli.begin(), file.brotli.end());
  ASSERT_GT(whole.size(), 8U);
  std::vector<std::uint8_t> truncated(whole.begin(), whole.end() - 4);
  std::vector<std::uint8_t> trailing = whole;
  trailing.push_back(0x00);
  std::vector<std::uint8_t> garbage(64, 0xFF);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {{"empty", {}}, {"truncated", truncated}, {"trailing byte", trailing}, {"garbage", garbage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = brotli_decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_FALSE(decoded.error().empty());
  }
}

TEST(Policy, HashesWidenScriptSrcOnly) {
  const std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src ipc: "
      "ipc://localhost; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
  const std::vector<std::string> one{"'sha256-AAAA'"};
  const std::vector<std::string> two{"'sha256-AAAA'", "'sha256-BBBB'"};
  struct Case {
    const char* name;
    std::string policy;
    std::vector<std::string> hashes;
    std::string expected;
  } cases[] = {
      {"the shipped policy", policy, one,
       "default-src 'self'; script-src 'self' 'sha256-AAAA'; style-src 'self'; img-src 'self' data:; connect-src "
       "ipc: ipc://localhost; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'"},
      {"two hashes in order", "script-src 'self'", two, "script-src 'self' 'sha256-AAAA' 'sha256-BBBB'"},
      {"no hashes: unchanged", policy, {}, policy},
      {"no script-src: made from default-src", "default-src 'self' data:; img-src 'self'", one,
       "default-src 'self' data:; img-src 'self'; script-src 'self' data: 'sha256-AAAA'"},
      {"neither: unchanged", "img-src 'self'", one, "img-src 'self'"},
      {"script-src-elem is another directive", "script-src-elem 'self'; script-src 'none'", one,
       "script-src-elem 'self'; script-src 'none' 'sha256-AAAA'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compose_csp(c.policy, c.hashes), c.expected);
  }
}

TEST(AssetOrigin, OnlyTheShellsSchemeAndHost) {
  struct Case {
    const char* url;
    bool local;
  } cases[] = {
      {"halvix-app://localhost/index.html", true},
      {"halvix-app://localhost:8080/x?y#z", true},
      {"halvix-app://localhost", true},
      {"halvix-app://localhost.evil/index.html", false},
      {"halvix-app://other/index.html", false},
      {"http://localhost/index.html", false},
      {"https://localhost/index.html", false},
      {"ipc://localhost/list", false},
      {"about:blank", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_asset_origin(c.url), c.local);
  }
  EXPECT_EQ(asset_url("/index.html"), "halvix-app://localhost/index.html");
}

TEST(AssetServer, ServesExactKeysWithThePolicyAndPageHashes) {
  shell::AppContext context;
  context.content_security_policy = "default-src 'self'; script-src 'self'";
  context.script_hashes = {"'sha256-GLOBAL'"};
  context.page_script_hashes = {{"/index.html", {"'sha256-PAGE'"}}};
  for (const auto& file : assets::files()) {
    context.assets.push_back({std::string(file.key), file.brotli, std::string(file.mime)});
  }
  AssetServer server(context);
  auto index = server.load("/index.html");
  ASSERT_TRUE(index) << index.error();
  EXPECT_EQ(index->bytes, read_source("ui/index.html"));
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_FALSE(server.load("/Index.html"));
  EXPECT_FALSE(server.load("/index.html/"));
  EXPECT_FALSE(server.load("index.html"));
  EXPECT_FALSE(server.load("/"));
  EXPECT_EQ(server.policy_for("/index.html"), "default-src 'self'; script-src 'self' 'sha256-GLOBAL' 'sha256-PAGE'");
  EXPECT_EQ(server.policy_for("/help.html"), "default-src 'self'; script-src 'self' 'sha256-GLOBAL'");
}

// ---------------------------------------------------------------------------------------------------------
// The bridge.

TEST(IpcRequest, ReadsCommandAndArgumentObject) {
  auto call = parse_ipc_request("ipc://localhost/take_menu_actions", "POST", R"({"id":"x","n":[1,2]})");
  ASSERT_TRUE(call) << call.error();
  EXPECT_EQ(call->command, "take_menu_actions");
  EXPECT_EQ(call->arguments, shell::Json::parse(R"({"id":"x","n":[1,2]})"));

  auto empty = parse_ipc_request("ipc://localhost/list", "POST", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->arguments, shell::Json::object());

  auto escaped = parse_ipc_request("ipc://localhost/event.listen?x#y", "POST", "{}");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->command, "event.listen");

  auto decoded = parse_ipc_request("ipc://localhost/take%5Flink", "POST", "{}");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->command, "take_link");
}

TEST(IpcRequest, RefusesEveryOtherShape) {
  struct Case {
    const char* uri;
    const char* method;
    std::string body;
  } cases[] = {
      {"ipc://localhost/list", "GET", ""},
      {"ipc://elsewhere/list", "POST", "{}"},
      {"halvix-app://localhost/list", "POST", "{}"},
      {"ipc://localhost/", "POST", "{}"},
      {"ipc://localhost/a%2Fb", "POST", "{}"},  // an escaped slash is not a command name
      {"ipc://localhost/list", "POST", "[1,2]"},
      {"ipc://localhost/list", "POST", "\"text\""},
      {"ipc://localhost/list", "POST", "null"},
      {"ipc://localhost/list", "POST", "{\"a\":"},
      {"ipc://localhost/list", "POST", std::string("{\"a\":\"\xff\"}")},
      {"ipc://localhost/list", "POST", std::string(100000, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + " " + c.method + " " + c.body.substr(0, 20));
    auto call = parse_ipc_request(c.uri, c.method, c.body);
    ASSERT_FALSE(call);
    EXPECT_FALSE(call.error().empty());
  }
}

TEST(IpcRequest, RefusalsQuoteOnlyTheStartOfALongCommandName) {
  const std::string name(1 << 20, 'c');
  const std::string cut = std::string(64, 'c') + "...";
  auto not_json = parse_ipc_request("ipc://localhost/" + name, "POST", "{");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error(), "the arguments of command " + cut + " are not JSON");
  auto not_object = parse_ipc_request("ipc://localhost/" + name, "POST", "[]");
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error(), "the arguments of command " + cut + " must be a JSON object");
  auto elsewhere = parse_ipc_request("ipc://elsewhere/" + name, "POST", "{}");
  ASSERT_FALSE(elsewhere);
  EXPECT_LT(elsewhere.error().size(), 200u);
  auto escaped_slash = parse_ipc_request("ipc://localhost/a%2F" + name, "POST", "{}");
  ASSERT_FALSE(escaped_slash);
  EXPECT_LT(escaped_slash.error().size(), 200u);
}

TEST(EventDispatch, PayloadStaysOneJsonValueInTheScript) {
  shell::Json payload = {{"text", "\");alert(1);//\u2028</script>\n"}, {"n", nullptr}};
  std::string script = event_dispatch_script("desktop-link", payload, {3, 7});
  for (unsigned char c : script) EXPECT_LT(c, 0x80) << script;
  const std::string head = "window.__HALVIX_DISPATCH__(\"desktop-link\",";
  const std::string tail = ",[3,7]);";
  auto start = script.find(head);
  ASSERT_NE(start, std::string::npos) << script;
  ASSERT_TRUE(script.ends_with(tail)) << script;
  start += head.size();
  // What sits between the event name and the ids reads back as exactly the payload.
  shell::Json embedded = shell::Json::parse(script.substr(start, script.size() - tail.size() - start), nullptr, false);
  EXPECT_EQ(embedded, payload);
}

// A page's "download" link to a blob it made must reach the download handler: the navigation rule of an
// institution window refuses every blob URL, so sending it there would stop the download before it began.
TEST(BlobNavigation, OnlyBlobUrlsBypassTheNavigationRule) {
  struct Case {
    const char* uri;
    bool blob;
  };
  const Case cases[] = {
      {"blob:https://campus.example/7d1f0e8a-0000-4000-8000-000000000000", true},
      {"BLOB:https://campus.example/7d1f0e8a-0000-4000-8000-000000000000", true},
      {"blob:null/7d1f0e8a-0000-4000-8000-000000000000", true},
      {"https://campus.example/blob:x", false},
      {"blobs:https://campus.example/", false},
      {"data:text/plain,blob:", false},
      {"about:blank", false},
      {"blob", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_blob_url(c.uri), c.blob) << c.uri;
}

TEST(BridgeScript, DefinesTheGlobalOnlyAtTheAssetOrigin) {
  const std::string& script = bridge_script();
  EXPECT_NE(script.find("location.protocol !== 'halvix-app:'"), std::string::npos);
  EXPECT_NE(script.find("ipc://localhost/"), std::string::npos);
  EXPECT_NE(script.find(std::string(shell::k_bridge_global)), std::string::npos);
}

// ---------------------------------------------------------------------------------------------------------
// Download staging: the engine writes into a private folder, and the finished file takes its name only
// when nothing has it.

namespace fs = std::filesystem;

// What is at `path`, a final symbolic link not followed: its kind and its bytes or the target it names.
std::string describe(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return "nothing";
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path, error).string();
  if (fs::is_directory(status)) return "folder";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return "file: " + text.str();
}

TEST(DownloadStaging, TheFinishedFileTakesOnlyAFreeName) {
  using Move = std::expected<void, std::error_code> (*)(const fs::path&, const fs::path&);
  struct Way {
    const char* name;
    Move move;
  };
  const Way ways[] = {{"rename without replacing", &move_without_replacing},
                      {"link and unlink", &link_without_replacing}};
  // What already has the name: set up in the download folder `d`, with `o` a folder outside it.
  struct Case {
    const char* what;
    void (*lay_out)(const fs::path& d, const fs::path& o);
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}},
      {"the user's file",
       [](const fs::path& d, const fs::path&) { std::ofstream(d / "report.txt") << "the user's report"; }},
      {"a folder", [](const fs::path& d, const fs::path&) { fs::create_directory(d / "report.txt"); }},
      {"a dangling link out of the folder",
       [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "evil.desktop", d / "report.txt"); }},
      {"a link to a file outside",
       [](const fs::path& d, const fs::path& o) {
         std::ofstream(o / "secret.txt") << "the user's secret";
         fs::create_symlink(o / "secret.txt", d / "report.txt");
       }},
  };
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ", name held by " + c.what);
      test_support::TempDir tmp;
      const fs::path downloads = tmp / "Downloads";
      const fs::path outside = tmp / "outside";
      fs::create_directories(downloads / ".staging");
      fs::create_directories(outside);
      c.lay_out(downloads, outside);
      const fs::path staged = downloads / ".staging" / "file";
      std::ofstream(staged) << "from the server";
      const std::string before = describe(downloads / "report.txt");
      const std::string outside_before = describe(outside / "secret.txt") + describe(outside / "evil.desktop");

      auto moved = way.move(staged, downloads / "report.txt");
      if (before == "nothing") {
        ASSERT_TRUE(moved) << moved.error().message();
        EXPECT_EQ(describe(downloads / "report.txt"), "file: from the server");
        EXPECT_EQ(describe(staged), "nothing");
      } else {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), std::errc::file_exists) << moved.error().message();
        EXPECT_EQ(describe(downloads / "report.txt"), before);
        EXPECT_EQ(describe(staged), "file: from the server") << "the staged file stays for the clean-up";
      }
      EXPECT_EQ(describe(outside / "secret.txt") + describe(outside / "evil.desktop"), outside_before);
    }
  }
}

TEST(DownloadStaging, NamesUpToTheLimitFitAndLongerOnesFailWithoutHarm) {
  test_support::TempDir tmp;
  const fs::path staging = tmp / ".staging";
  fs::create_directory(staging);
  for (std::size_t length : {std::size_t{1}, std::size_t{250}, std::size_t{255}, std::size_t{256}}) {
    SCOPED_TRACE(length);
    std::ofstream(staging / "file") << "x";
    const std::string name = std::string(length - 1, 'n') + "t";
    auto moved = move_without_replacing(staging / "file", tmp / name);
    if (length <= 255) {
      EXPECT_TRUE(moved);
      EXPECT_EQ(describe(tmp / name), "file: x");
    } else {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error(), std::errc::filename_too_long);
      EXPECT_EQ(describe(staging / "file"), "file: x");
    }
  }
}

// The names of the entries directly inside `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error)) {
    names.push_back(it->path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// What the engine writes in a staging folder while a download is under way.
void write_engine_files(const fs::path& staging) {
  std::ofstream(staged_file(staging)) << "";
  std::ofstream(staged_file(staging).string() + ".wkdownload") << "partial";
}

TEST(DownloadStaging, EachDownloadGetsAFreshPrivateFolderBesideTheFiles) {
  test_support::TempDir tmp;
  auto first = make_staging_folder(tmp.path());
  auto second = make_staging_folder(tmp.path());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->path(), second->path());
  for (const fs::path& staging : {first->path(), second->path()}) {
    EXPECT_EQ(staging.parent_path(), tmp.path());
    EXPECT_TRUE(staging.filename().string().starts_with(k_staging_prefix)) << staging;
    struct stat info {};
    ASSERT_EQ(::lstat(staging.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700U);
    EXPECT_EQ(staged_file(staging).parent_path(), staging);
    // Short enough that the engine's own suffixes always fit.
    EXPECT_LE(staged_file(staging).filename().string().size(), 16U);
  }
  auto missing = make_staging_folder(tmp / "absent");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find((tmp / "absent").string()), std::string::npos) << missing.error();
}

// A staging folder goes with the engine's files when its download is done; whatever else is in it (put
// there by someone else: a file, a link out of it) keeps the folder as it is, and no link is followed.
TEST(DownloadStaging, AStagingFolderGoesWithTheEngineFilesAndNothingElse) {
  test_support::TempDir tmp;
  std::ofstream(tmp / "outside.txt") << "keep";
  // What the engine wrote, and what else was put in the folder (a file, a link or a folder), if anything.
  struct Case {
    const char* what;
    std::vector<std::string> engine_files;
    std::string other = {};
    fs::file_type other_type = fs::file_type::regular;
  };
  const Case cases[] = {
      {"an empty folder", {}},
      {"the engine's files", {"file", "file.wkdownload"}},
      {"the engine's backups", {"file~", "file.wkdownload~"}},
      {"a file of the user's beside the engine's", {"file", "file.wkdownload"}, "notes.txt"},
      {"a file of a name like the engine's", {}, "file.txt"},
      {"a link out of the folder under the engine's name", {}, "file", fs::file_type::symlink},
      {"a folder under the engine's name", {}, "file.wkdownload", fs::file_type::directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path path;
    {
      auto staging = make_staging_folder(tmp.path());
      ASSERT_TRUE(staging) << staging.error();
      path = staging->path();
      for (const std::string& name : c.engine_files) std::ofstream(path / name) << "engine";
      if (c.other_type == fs::file_type::symlink) fs::create_symlink(tmp / "outside.txt", path / c.other);
      if (c.other_type == fs::file_type::directory) fs::create_directory(path / c.other);
      if (!c.other.empty() && c.other_type == fs::file_type::regular) std::ofstream(path / c.other) << "mine";
    }
    if (c.other.empty()) {
      EXPECT_EQ(describe(path), "nothing");
    } else {
      // The folder stays as it was, the engine's files included.
      std::vector<std::string> stays = c.engine_files;
      stays.push_back(c.other);
      std::sort(stays.begin(), stays.end());
      ASSERT_EQ(describe(path), "folder");
      EXPECT_EQ(names_in(path), stays);
      fs::remove_all(path);
    }
    EXPECT_EQ(describe(tmp / "outside.txt"), "file: keep");
  }
}

// The clean-up at start-up removes what downloads left when a copy of the program ended in their middle,
// and nothing else: not a folder of a download that a copy started from another login of the same user
// is writing now, not a folder holding anything but the engine's files, not another user's folder, and
// never through a link.
TEST(DownloadStaging, LeftoversOfEndedCopiesAreClearedAndNothingElse) {
  test_support::TempDir tmp;
  const fs::path downloads = tmp / "Downloads";
  fs::create_directories(downloads);
  fs::create_directories(tmp / "elsewhere" / "inner");
  std::ofstream(tmp / "elsewhere" / "inner" / "keep.txt") << "keep";
  const std::string prefix(k_staging_prefix);

  // True leftovers: an ended download's folder with the engine's files, and an empty one.
  fs::create_directory(downloads / (prefix + "Ended1"));
  write_engine_files(downloads / (prefix + "Ended1"));
  fs::create_directory(downloads / (prefix + "Ended2"));
  // A download under way in another copy.
  test_support::HoldingChild running([&](const auto& held) {
    auto staging = make_staging_folder(downloads);
    if (!staging) return;
    write_engine_files(staging->path());
    held(staging->path().filename().string());
  });
  ASSERT_FALSE(running.held().empty());
  // Folders with something of the user's in them: a file, a link out, a folder.
  fs::create_directory(downloads / (prefix + "Mine01"));
  write_engine_files(downloads / (prefix + "Mine01"));
  std::ofstream(downloads / (prefix + "Mine01") / "notes.txt") << "the user's notes";
  fs::create_directory(downloads / (prefix + "Mine02"));
  fs::create_directory_symlink(tmp / "elsewhere", downloads / (prefix + "Mine02") / "up");
  fs::create_directories(downloads / (prefix + "Mine03") / "inner");
  // Only the user's own: root can give a folder to another user to show that.
  fs::create_directory(downloads / (prefix + "Other1"));
  if (::chown((downloads / (prefix + "Other1")).c_str(), 4242, 4242) != 0) fs::remove(downloads / (prefix + "Other1"));
  // Names that are no staging folder.
  std::ofstream(downloads / (prefix + "AAAAAA")) << "a file of the user's";
  fs::create_directory_symlink(tmp / "elsewhere", downloads / (prefix + "BBBBBB"));
  fs::create_directory(downloads / (prefix + "longer-name"));
  fs::create_directory(downloads / ".halvix-other");
  std::ofstream(downloads / "report.txt") << "the user's report";

  auto expected = names_in(downloads);
  std::erase(expected, prefix + "Ended1");
  std::erase(expected, prefix + "Ended2");
  remove_leftover_staging_folders(downloads);
  EXPECT_EQ(names_in(downloads), expected);
  // Its lock file, open for writing in the running copy, holds the folder.
  EXPECT_EQ(names_in(downloads / running.held()),
            (std::vector<std::string>{std::string(file_io::kFolderLockName), "file", "file.wkdownload"}));
  EXPECT_EQ(names_in(downloads / (prefix + "Mine01")), (std::vector<std::string>{"file", "file.wkdownload", "notes.txt"}));
  EXPECT_EQ(describe(downloads / (prefix + "Mine02") / "up"), "link to " + (tmp / "elsewhere").string());
  EXPECT_EQ(describe(tmp / "elsewhere" / "inner" / "keep.txt"), "file: keep");

  // Once that copy has ended in the middle of its download, its folder is a leftover like any other.
  running.kill();
  std::erase(expected, running.held());
  remove_leftover_staging_folders(downloads);
  EXPECT_EQ(names_in(downloads), expected);
  // A folder that is missing or unreadable is no failure.
  remove_leftover_staging_folders(tmp / "absent");
}

// ---------------------------------------------------------------------------------------------------------
// Threads.

// A private main context, iterated by the test as the main loop would be.
class MainContext : public ::testing::Test {
 protected:
  void SetUp() override {
    m_context = g_main_context_new();
    g_main_context_push_thread_default(m_context);
  }
  void TearDown() override {
    g_main_context_pop_thread_default(m_context);
    g_main_context_unref(m_context);
  }
  // Iterates until `done` holds or a generous deadline passes.
  bool iterate_until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(m_context, FALSE);
    return done();
  }
  GMainContext* m_context = nullptr;
};

TEST_F(MainContext, TasksFromWorkersRunOnTheMainThreadInOrder) {
  MainQueue queue(m_context);
  const auto main_id = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<int> wrong_thread{0};
  std::thread worker([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(queue.run_or_post([&, i] {
        if (std::this_thread::get_id() != main_id) ++wrong_thread;
        order.push_back(i);
      }));
    }
  });
  worker.join();
  // Nothing ran on the worker, although no loop was running while it posted.
  EXPECT_TRUE(order.empty());
  ASSERT_TRUE(iterate_until([&] { return order.size() == 50; }));
  EXPECT_EQ(wrong_thread, 0);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST_F(MainContext, RunOrPostRunsAtOnceOnMainAndPostAlwaysQueues) {
  MainQueue queue(m_context);
  int ran = 0;
  EXPECT_TRUE(queue.run_or_post([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(queue.post([&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  ASSERT_TRUE(iterate_until([&] { return ran == 2; }));
  // A throwing task does not stop the queue.
  EXPECT_TRUE(queue.post([] { throw std::runtime_error("task failed"); }));
  EXPECT_TRUE(queue.post([&] { ++ran; }));
  ASSERT_TRUE(iterate_until([&] { return ran == 3; }));
}

TEST_F(MainContext, ClosingDropsWaitingTasksSoWaitersWakeUp) {
  MainQueue queue(m_context);
  auto promise = std::make_shared<std::promise<int>>();
  auto future = promise->get_future();
  ASSERT_TRUE(queue.post([promise = std::move(promise)] { promise->set_value(1); }));
  queue.close();
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  EXPECT_THROW(future.get(), std::future_error);
  EXPECT_FALSE(queue.post([] {}));
  EXPECT_FALSE(queue.run_or_post([] {}));
}

// Tasks carry the main thread's objects, so whatever becomes of a task, it is destroyed there: run, dropped
// by the close, or refused to a worker after it (kept until the main thread closes the queue again).
TEST_F(MainContext, EveryTaskIsDestroyedOnTheMainThread) {
  // Records the thread its last copy is destroyed on.
  struct Witness {
    std::shared_ptr<std::thread::id> destroyed_on = std::make_shared<std::thread::id>();
    struct Mark {
      explicit Mark(std::shared_ptr<std::thread::id> where) : to(std::move(where)) {}
      Mark(const Mark&) = delete;
      ~Mark() { *to = std::this_thread::get_id(); }
      std::shared_ptr<std::thread::id> to;
    };
    std::shared_ptr<Mark> mark = std::make_shared<Mark>(destroyed_on);
  };
  const auto main_id = std::this_thread::get_id();
  MainQueue queue(m_context);

  Witness ran, dropped, refused;
  std::thread([&queue, mark = std::exchange(ran.mark, nullptr)]() mutable {
    EXPECT_TRUE(queue.post([mark = std::move(mark)] {}));
  }).join();
  ASSERT_TRUE(iterate_until([&] { return *ran.destroyed_on != std::thread::id(); }));
  EXPECT_EQ(*ran.destroyed_on, main_id);

  std::thread([&queue, mark = std::exchange(dropped.mark, nullptr)]() mutable {
    EXPECT_TRUE(queue.post([mark = std::move(mark)] {}));
  }).join();
  queue.close();
  EXPECT_EQ(*dropped.destroyed_on, main_id);

  std::thread([&queue, mark = std::exchange(refused.mark, nullptr)]() mutable {
    EXPECT_FALSE(queue.post([mark = std::move(mark)] { ADD_FAILURE() << "a refused task ran"; }));
  }).join();
  EXPECT_EQ(*refused.destroyed_on, std::thread::id()) << "the refused task was destroyed on the worker";
  queue.close();
  EXPECT_EQ(*refused.destroyed_on, main_id);
}

TEST(Workers, RunTasksSurviveFailuresAndDropUnstartedOnShutdown) {
  WorkerPool pool(2);
  std::atomic<int> done{0};
  EXPECT_TRUE(pool.spawn([] { throw std::runtime_error("task failed"); }));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(pool.spawn([&] { ++done; }));
  auto end = std::chrono::steady_clock::now() + 10s;
  while (done < 20 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done, 20);

  // Two workers busy until released; a third task waits and is dropped by the shutdown.
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 2; ++i) pool.spawn([&, gate] { ++started; gate.wait(); });
  auto dropped = std::make_shared<std::promise<void>>();
  auto dropped_future = dropped->get_future();
  pool.spawn([dropped = std::move(dropped)] { dropped->set_value(); });
  while (started < 2) std::this_thread::sleep_for(1ms);
  std::thread stopper([&] { pool.shutdown(); });
  // The waiting task is destroyed unrun, which breaks its promise, before the busy workers are joined.
  auto status = dropped_future.wait_for(10s);
  release.set_value();
  stopper.join();
  ASSERT_EQ(status, std::future_status::ready);
  EXPECT_THROW(dropped_future.get(), std::future_error);
  EXPECT_FALSE(pool.spawn([] {}));
}

// The application's main-thread runner, as the program uses it from its tasks, without a display.
TEST(AppThreads, WorkerWaitsForTheMainThreadAndLearnsWhenTheLoopIsGone) {
  GtkApp app(shell::AppContext{}, AppSetup{});
  shell::App& shell_app = app;
  std::atomic<bool> answered{false};
  std::expected<int, std::string> result = std::unexpected(std::string("unset"));
  std::thread worker([&] {
    result = shell_app.call_on_main_thread([&] { return shell_app.on_main_thread() ? 42 : -1; });
    answered = true;
  });
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!answered && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 42);

  // On the main thread the task runs at once.
  auto direct = shell_app.call_on_main_thread([] { return 7; });
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, 7);

  // Once the loop has ended, a waiting worker is answered instead of waiting forever.
  std::expected<int, std::string> late = 0;
  std::thread waiter([&] { late = shell_app.call_on_main_thread([] { return 1; }); });
  app.main_queue()->close();
  waiter.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), shell::k_main_loop_gone);
  EXPECT_FALSE(shell_app.run_on_main_thread([] {}));
}

// A worker of the application's own runtime (as save and connect run) that waits for the main thread when
// the loop ends: whether its task was already queued or is only asked for afterwards, it gets the shell's
// error at once, and the application can then be destroyed, which joins that worker.
TEST(AppThreads, WaitingWorkerIsReleasedWhenTheQueueCloses) {
  struct Case {
    const char* name;
    bool queued_before_close;
  } cases[] = {{"queued, then dropped by close", true}, {"asked for after close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_unique<GtkApp>(shell::AppContext{}, AppSetup{});
    shell::App& shell_app = *app;
    auto queue = app->main_queue();
    // Shared with the worker, so that a worker still blocked after a failure finds them alive.
    auto answer = std::make_shared<std::promise<std::expected<int, std::string>>>();
    auto answered = answer->get_future();
    auto go = std::make_shared<std::promise<void>>();
    auto gate = go->get_future().share();
    shell_app.spawn([&shell_app, answer, gate] {
      gate.wait();
      answer->set_value(shell_app.call_on_main_thread([] { return 1; }));
    });
    if (c.queued_before_close) {
      go->set_value();
      auto end = std::chrono::steady_clock::now() + 10s;
      while (queue->waiting() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(queue->waiting(), 1U) << "the worker's task never reached the queue";
      queue->close();
    } else {
      queue->close();
      go->set_value();
    }
    if (answered.wait_for(1s) != std::future_status::ready) {
      // The worker is stuck for good; the application that would join it is left behind so the run ends.
      (void)app.release();
      FAIL() << "the waiting worker was not released by close()";
    }
    auto result = answered.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), shell::k_main_loop_gone);
    app.reset();  // joins the worker
  }
}

}  // namespace
