// Institution windows: what `open_window` builds and what it leaves alone, closing, and the three rules
// that keep a window on its server (navigation, new windows, downloads), all on the fake shell.
#include "main/institution_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "main/signin_overlay.h"
#include "temp_dir.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// The one id that every fixture test opens, labels or closes; the default verification, the
// expected label and the data-store bytes all come from it.
constexpr std::string_view k_id = "3f2a9c4e-8b1d-4e6f-a0b2-c4d6e8f0a1b3";
// Expected window label for k_id: the "institution-" prefix (12 characters) followed by the
// 36-character lowercase id, which the label test checks as 48 in all.
const std::string k_label = "institution-3f2a9c4e-8b1d-4e6f-a0b2-c4d6e8f0a1b3";
// Log entry written when a filter refuses: a navigation-blocked event emitted to the launcher
// window with a null payload. Allowed URLs must leave the log empty instead.
const std::string k_blocked = "emit:launcher:navigation-blocked:null";

// Parses a URL literal written by the test, and reports the text itself as the failure if it does
// not parse.
url::Url parse(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed) << text;
  return *parsed;
}

// Builds a verification for k_id on the campus server. The name and sign-in URLs are parameters,
// so a second verification can differ from the first in exactly those two.
protocol::Verified verified(std::string name = "Campus",
                            std::vector<std::string> sso = {"https://sso.example.org/", "https://idp.example.net:8443/"}) {
  protocol::Verified value{
      .fresh_profile = {.id = *protocol::Uuid::parse(k_id),
                        .server = parse("https://campus.example/"),
                        .name = std::move(name),
                        .accent = "#12ab9f",
                        .logo = std::nullopt,
                        .managed = false},
      .login_url = parse("https://campus.example/sign-in?next=%2Fhome"),
      .sso_urls = {},
  };
  // The sign-in URLs are parsed one at a time, so a bad literal fails with its own text.
  for (const auto& text : sso) value.sso_urls.push_back(parse(text));
  return value;
}

// Fixture for the window tests, and through Downloads for the download tests. It keeps a launcher
// window so that refusals have a window to be reported to.
class InstitutionWindow : public testing::Test {
 protected:
  void SetUp() override {
    // Without a launcher, no blocked event would reach the log; the test of that case builds its
    // own App instead.
    m_app.add_window("launcher");
    // The fake resolves the download folder inside its data directory.
    m_app.data_dir = m_tmp.path();
    // This is the lowercase folder that open_window's download handler resolves to. The Downloads
    // tests pass their own capitalised folder directly.
    std::filesystem::create_directories(m_tmp / "downloads");
  }

  // The spec of the window open_window built.
  const shell::WindowSpec& built() {
    // Looks the window up by k_label, so this only finds something after open_window has succeeded
    // for k_id.
    auto window = m_app.window(k_label);
    EXPECT_NE(window, nullptr);
    return window->spec();
  }

  test_support::TempDir m_tmp;
  fake::App m_app;
  // The server reduced to its origin, since the filters are given origins rather than full URLs.
  const url::Origin m_server = parse("https://campus.example/").origin();
  // The same sign-in URLs as the default verified(), so the filter tests agree with the handlers
  // that open_window installs.
  const std::vector<url::Url> m_sso = {parse("https://sso.example.org/"), parse("https://idp.example.net:8443/")};
};

TEST_F(InstitutionWindow, LabelIsThePrefixAndTheLowercaseId) {
  // Braces and uppercase digits check that the label does not depend on how the id was written.
  const auto id = protocol::Uuid::parse("{3F2A9C4E-8B1D-4E6F-A0B2-C4D6E8F0A1B3}");
  ASSERT_TRUE(id);
  EXPECT_EQ(institution_label(*id), k_label);
  EXPECT_EQ(k_label.size(), 48u);
}

TEST_F(InstitutionWindow, OpensOnTheSignInUrlWithItsOwnStoreAndScript) {
  // A name with non-ASCII letters, to check that the title carries it through unchanged.
  const auto value = verified("Campus \u00C9cole");
  ASSERT_TRUE(open_window(m_app, value));
  // Exactly one build, then the native adjustment, in that order.
  EXPECT_THAT(m_app.log->entries, ElementsAre("build:" + k_label, k_label + ":with_native"));

  const shell::WindowSpec& spec = built();
  EXPECT_EQ(spec.url, "https://campus.example/sign-in?next=%2Fhome");
  // The title is the institution name, a middle dot, then the product name.
  EXPECT_EQ(spec.title, "Campus \u00C9cole \u00B7 Halvix");
  EXPECT_EQ(spec.inner_size, (shell::Size{1240, 820}));
  EXPECT_EQ(spec.min_inner_size, (shell::Size{700, 520}));
  EXPECT_EQ(spec.title_bar_style, shell::TitleBarStyle::visible);
  // The script comes from the same verification, so comparing with sign_in_overlay_script pins its
  // exact text. The next line rules out both sides being empty.
  EXPECT_EQ(spec.initialization_script, sign_in_overlay_script(value));
  EXPECT_FALSE(spec.initialization_script.empty());
  // Each institution gets its own data store, keyed by the 16 bytes of its id.
  ASSERT_TRUE(spec.data_store_id);
  // The id's bytes in the order of its hexadecimal digits.
  EXPECT_EQ((*spec.data_store_id)[0], 0x3f);
  EXPECT_EQ((*spec.data_store_id)[15], 0xb3);
  // The whole key equals the parsed id's bytes, so it does not depend on the label text.
  EXPECT_EQ(*spec.data_store_id, value.fresh_profile.id.bytes);

  // The handlers are bound to this institution's origins and the download folder of the shell.
  ASSERT_TRUE(spec.on_navigation && spec.on_new_window && spec.on_download);
  // idp.example.net with port 8443 is a sign-in origin, so navigating there is allowed; an
  // unrelated host is refused.
  EXPECT_EQ(spec.on_navigation("https://idp.example.net:8443/x"), shell::NavigationDecision::allow);
  EXPECT_EQ(spec.on_navigation("https://elsewhere.example/"), shell::NavigationDecision::refuse);
  // The proposal is replaced by the shell's download folder joined with the proposal's file name:
  // /proposed/report.pdf becomes data_dir/downloads/report.pdf.
  shell::DownloadEvent event = shell::DownloadRequested{"https://campus.example/report.pdf", "/proposed/report.pdf"};
  // A null window is passed; the answer depends only on the event.
  EXPECT_EQ(spec.on_download(nullptr, event), shell::DownloadDecision::accept);
  EXPECT_EQ(std::get<shell::DownloadRequested>(event).destination, m_tmp / "downloads" / "report.pdf");
}

TEST_F(InstitutionWindow, AnOpenWindowIsOnlyFocusedAndKeepsWhatItWasOpenedWith) {
  ASSERT_TRUE(open_window(m_app, verified()));
  auto window = m_app.window(k_label);
  // Minimized here so the test can see that a second open does not restore it.
  window->minimized = true;
  // Clears the first open's entries, leaving only what the second open does.
  m_app.log->entries.clear();

  // The second verification found another name and another sign-in origin.
  ASSERT_TRUE(open_window(m_app, verified("Renamed", {"https://new-sso.example.org/"})));
  // Only set_focus is logged: no rebuild and no unminimize.
  EXPECT_THAT(m_app.log->entries, ElementsAre(k_label + ":set_focus"));
  EXPECT_TRUE(window->minimized) << "a minimized window is only asked for focus";
  // The spec still holds the first verification: its title, and handlers that refuse the new
  // sign-in origin and allow the old one.
  EXPECT_EQ(window->spec().title, "Campus \u00B7 Halvix");
  EXPECT_EQ(window->spec().on_navigation("https://new-sso.example.org/"), shell::NavigationDecision::refuse);
  EXPECT_EQ(window->spec().on_navigation("https://sso.example.org/"), shell::NavigationDecision::allow);
}

TEST_F(InstitutionWindow, ShellFailuresAreReturnedAsTheirText) {
  // Each case names the shell operation that fails, whether a window existed beforehand, and
  // whether one exists afterwards.
  struct Case {
    const char* what;
    bool open_before;
    std::string failing;
    bool window_after;
  };
  const Case cases[] = {
      {"focusing the open window", true, k_label + ":set_focus", true},
      {"building the window", false, "build:" + k_label, false},
      {"handing over the native adjustment", false, k_label + ":with_native", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh App per case, so a failure set up for one case does not carry into the next.
    fake::App app;
    // With a window already open, open_window only focuses it, so no build is attempted.
    if (c.open_before) app.add_window(k_label);
    app.fail(c.failing, "the shell said no");
    auto opened = open_window(app, verified());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "the shell said no");
    // A failed open leaves a window behind when one existed before or was built before the failing
    // step; a failed native adjustment does not remove the built window.
    EXPECT_EQ(app.window(k_label) != nullptr, c.window_after);
  }
}

TEST_F(InstitutionWindow, CloseDestroysTheWindowOnlyWhenTheLoopTakesTheRequest) {
  const auto id = *protocol::Uuid::parse(k_id);
  // With no window for the id, close_institution queues no task.
  close_institution(m_app, id);
  EXPECT_THAT(m_app.pending_tasks, IsEmpty()) << "no window, nothing to do";

  m_app.add_window(k_label);
  // Closing only queues a task; the window is destroyed when the loop runs it, and run_tasks plays
  // that loop.
  close_institution(m_app, id);
  EXPECT_THAT(m_app.log->entries, IsEmpty()) << "destroyed before close_institution returned";
  m_app.run_tasks();
  EXPECT_THAT(m_app.log->entries, ElementsAre(k_label + ":destroy"));

  // A failure to destroy is nobody's business.
  m_app.log->entries.clear();
  // The destroy is still attempted and logged. close_institution returns nothing, and the failure
  // adds no other entry.
  m_app.fail(k_label + ":destroy", "gone");
  close_institution(m_app, id);
  m_app.run_tasks();
  EXPECT_THAT(m_app.log->entries, ElementsAre(k_label + ":destroy"));
}

TEST_F(InstitutionWindow, NavigationStaysOnTheServerAndTheSignInOrigins) {
  struct Case {
    const char* url;
    shell::NavigationDecision expected;
  };
  using enum shell::NavigationDecision;
  // The server matches only with https, its host in any case, and port 443 whether written or
  // implied. Any user info is refused. Sign-in origins allow any path, but their port must match,
  // so idp.example.net without 8443 is refused. Subdomains, other schemes, opaque URLs and text
  // that does not parse are refused.
  const Case cases[] = {
      {"https://campus.example/home", allow},
      {"https://campus.example:443/default/port/written", allow},
      {"https://CAMPUS.Example/upper/case/host?q=1#f", allow},
      {"https://sso.example.org/any/path?and=query#fragment", allow},
      {"https://idp.example.net:8443/login", allow},
      {"https://campus.example:8443/", refuse},
      {"http://campus.example/", refuse},
      {"https://user@campus.example/", refuse},
      {"https://:secret@campus.example/", refuse},
      {"https://idp.example.net/", refuse},
      {"https://other.example.org/", refuse},
      {"https://www.campus.example/", refuse},
      {"about:blank", refuse},
      {"data:text/html,<p>hi</p>", refuse},
      {"blob:https://campus.example/7d1f0e8a-0000-4000-8000-000000000000", refuse},
      {"javascript:alert(1)", refuse},
      {"halvix-app://localhost/index.html", refuse},
      {"wss://campus.example/", refuse},
      {"", refuse},
      {"not a url", refuse},
      {"https://\xff\xfe/", refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case, so every refusal is checked for exactly one report of its own.
    m_app.log->entries.clear();
    EXPECT_EQ(institution_navigation_filter(m_app, m_server, m_sso, c.url), c.expected);
    if (c.expected == allow) {
      EXPECT_THAT(m_app.log->entries, IsEmpty());
    } else {
      EXPECT_THAT(m_app.log->entries, ElementsAre(k_blocked));
    }
  }
}

TEST_F(InstitutionWindow, RefusalStandsWithoutALauncherToTell) {
  fake::App app;  // no launcher window: the event cannot be delivered
  // The refusal stands even though the event cannot be delivered.
  EXPECT_EQ(institution_navigation_filter(app, m_server, m_sso, "https://evil.example/"),
            shell::NavigationDecision::refuse);
  // The new-window handler likewise denies, and has no launcher to report to either.
  EXPECT_EQ(institution_new_window_handler(app, k_label, m_server, "https://evil.example/", {}),
            shell::NewWindowResponse::deny);
}

TEST_F(InstitutionWindow, NewWindowRequestsForTheServerOpenInTheSameWindow) {
  // The window must exist for an allowed request to be navigated in place.
  m_app.add_window(k_label);
  struct Case {
    const char* url;
    bool followed;
  };
  // Only same-server URLs are followed in the same window; every other URL is reported as blocked.
  const Case cases[] = {
      {"https://campus.example/report?id=3", true},
      {"https://campus.example:443/x", true},
      // Sign-in origins may be navigated to, but not opened from a link with a target.
      {"https://sso.example.org/login", false},
      {"http://campus.example/report", false},
      {"https://user@campus.example/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    m_app.log->entries.clear();
    // The answer is deny in every case. What differs is whether the window was navigated or a
    // block was reported.
    EXPECT_EQ(institution_new_window_handler(m_app, k_label, m_server, c.url, {}), shell::NewWindowResponse::deny);
    // The navigation has started by the time the handler answers; no window was built either way.
    EXPECT_THAT(m_app.log->entries, ElementsAre(c.followed ? k_label + ":navigate" : k_blocked));
  }
  // The window closed meanwhile: nothing to navigate, nothing reported.
  m_app.remove_window(k_label);
  m_app.log->entries.clear();
  EXPECT_EQ(institution_new_window_handler(m_app, k_label, m_server, "https://campus.example/", {}),
            shell::NewWindowResponse::deny);
  EXPECT_THAT(m_app.log->entries, IsEmpty());
}

// Download tests pass their own folder explicitly rather than relying on where the shell resolves
// downloads.
class Downloads : public InstitutionWindow {
 protected:
  std::filesystem::path folder() const { return m_tmp / "Downloads"; }
  void SetUp() override {
    InstitutionWindow::SetUp();
    std::filesystem::create_directories(folder());
  }

  // The decision for a request, and the destination the web view is left with.
  std::pair<shell::DownloadDecision, std::filesystem::path> request(
      const std::string& url, const std::filesystem::path& proposed,
      const std::optional<std::filesystem::path>& download_folder) {
    // The handler receives the event by reference and may rewrite its destination; reading it back
    // afterwards shows what the web view is left with.
    shell::DownloadEvent event = shell::DownloadRequested{url, proposed};
    auto decision = institution_download_handler(m_app, m_server, download_folder, event);
    return {decision, std::get<shell::DownloadRequested>(event).destination};
  }
};

TEST_F(Downloads, OnlyTheServersOwnFilesLandInTheDownloadFolder) {
  struct Case {
    const char* url;
    bool accepted;
  };
  // Accepted are the server's own https URLs, with port 443 written or not, and blob URLs whose
  // inner origin is the server. Sign-in origins, plain http, user info, foreign or null blob
  // origins, data URLs and empty text are refused.
  const Case cases[] = {
      {"https://campus.example/files/report.pdf", true},
      {"https://campus.example:443/files/report.pdf", true},
      {"blob:https://campus.example/7d1f0e8a-0000-4000-8000-000000000000", true},
      {"https://sso.example.org/report.pdf", false},
      {"http://campus.example/files/report.pdf", false},
      {"https://user@campus.example/report.pdf", false},
      {"blob:https://elsewhere.example/7d1f0e8a-0000-4000-8000-000000000000", false},
      {"blob:null/7d1f0e8a-0000-4000-8000-000000000000", false},
      {"data:application/pdf;base64,JVBERi0=", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Every case proposes a path outside the folder; at most its last component may be kept.
    auto [decision, destination] = request(c.url, "/somewhere/else/report.pdf", folder());
    if (c.accepted) {
      EXPECT_EQ(decision, shell::DownloadDecision::accept);
      EXPECT_EQ(destination, folder() / "report.pdf") << "only the proposed file name is kept";
    } else {
      EXPECT_EQ(decision, shell::DownloadDecision::refuse);
      // A refusal leaves the proposed destination untouched.
      EXPECT_EQ(destination, "/somewhere/else/report.pdf");
    }
  }
  // Unlike navigation refusals, download refusals emit no event.
  EXPECT_THAT(m_app.log->entries, IsEmpty()) << "refusals are silent";
}

TEST_F(Downloads, NothingIsEverWrittenOverAnExistingEntry) {
  namespace fs = std::filesystem;
  // Sets up an existing file, a directory, a link to nothing and a link to the file, each under a
  // name a download might propose.
  m_tmp.write("Downloads/taken.pdf", "keep me");
  fs::create_directory(folder() / "folder.pdf");
  fs::create_symlink(m_tmp / "missing-target", folder() / "dangling.pdf");
  fs::create_symlink(m_tmp / "Downloads" / "taken.pdf", folder() / "link.pdf");
  // Every name is refused: existing entries of any kind, including a dangling link, and the "."
  // and ".." components, which name no file.
  for (const char* name : {"taken.pdf", "folder.pdf", "dangling.pdf", "link.pdf", "..", "."}) {
    SCOPED_TRACE(name);
    auto [decision, destination] = request("https://campus.example/x", fs::path("/proposed") / name, folder());
    EXPECT_EQ(decision, shell::DownloadDecision::refuse);
  }
  // Afterwards the file keeps its content, and the directory and the dangling link are still
  // there.
  EXPECT_EQ(m_tmp.read("Downloads/taken.pdf"), "keep me");
  EXPECT_TRUE(fs::is_directory(folder() / "folder.pdf"));
  EXPECT_TRUE(fs::is_symlink(folder() / "dangling.pdf"));
}

TEST_F(Downloads, TheFolderMustExistAndTheProposalNameAFile) {
  namespace fs = std::filesystem;
  m_tmp.write("plain-file", "");
  // A symbolic link pointing at the download folder, used below as the folder itself.
  fs::create_directory_symlink(folder(), m_tmp / "linked-folder");
  struct Case {
    const char* what;
    std::optional<fs::path> folder;
    fs::path proposed;
    bool accepted;
  };
  // The folder must be given, exist and be a directory, reached through a symbolic link if need
  // be. The proposal must end in a file name, though a bare name with no directory is enough.
  const Case cases[] = {
      {"no download folder", std::nullopt, "/p/a.txt", false},
      {"a folder that does not exist", m_tmp / "absent", "/p/a.txt", false},
      {"a folder that is a file", m_tmp / "plain-file", "/p/a.txt", false},
      {"a symbolic link to a folder", m_tmp / "linked-folder", "/p/a.txt", true},
      {"a proposal ending in a separator", folder(), "/p/dir/", false},
      {"an empty proposal", folder(), "", false},
      {"a bare file name", folder(), "a.txt", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [decision, destination] = request("https://campus.example/a.txt", c.proposed, c.folder);
    EXPECT_EQ(decision, c.accepted ? shell::DownloadDecision::accept : shell::DownloadDecision::refuse);
    if (c.accepted) {
      // The destination is the folder path as given joined with the name, not the link's resolved
      // target.
      EXPECT_EQ(destination, *c.folder / "a.txt");
    }
  }
}

TEST_F(Downloads, AFinishedDownloadShowsOneNotification) {
  // One finished event with a destination that succeeded, and one without a destination that
  // failed.
  shell::DownloadEvent done = shell::DownloadFinished{"https://campus.example/a", folder() / "a", true};
  shell::DownloadEvent failed = shell::DownloadFinished{"https://campus.example/b", std::nullopt, false};
  // Finished events are answered accept; the handler's only work for them is the notification.
  EXPECT_EQ(institution_download_handler(m_app, m_server, folder(), done), shell::DownloadDecision::accept);
  EXPECT_EQ(institution_download_handler(m_app, m_server, folder(), failed), shell::DownloadDecision::accept);
  // A notification that cannot be shown changes nothing.
  m_app.fail("notify", "no notification service");
  // No download folder is needed for a finished event.
  EXPECT_EQ(institution_download_handler(m_app, m_server, std::nullopt, done), shell::DownloadDecision::accept);
  // One notification per event, in event order; the third is logged even though showing it failed.
  EXPECT_THAT(m_app.log->entries, ElementsAre("notify:Download complete|Your Halvix file is ready.",
                                              "notify:Download failed|Try again from your institution window.",
                                              "notify:Download complete|Your Halvix file is ready."));
}

}  // namespace
