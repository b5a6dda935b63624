// The help window: opening it or bringing it back, its failure message, the built-in article and the
// script that puts it into the page, and the rules that keep the window on its one page.
#include "desktop_menu/help.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "desktop_menu/menu_state.h"
#include "fake_shell.h"
#include "main/startup.h"

namespace {

using desktop_menu::help_article_html;
using testing::ElementsAre;
using testing::HasSubstr;

// The fixed text the injection script must begin and end with. The article's JSON string literal
// sits between them, and it is written into the element with id help-article only if that element
// exists once DOMContentLoaded fires.
constexpr std::string_view k_head =
    "document.addEventListener('DOMContentLoaded', () => { const article = document.getElementById('help-article'); "
    "if (article) article.innerHTML = ";
constexpr std::string_view k_tail = "; }, { once: true });";

// The fake app must manage the menu state before open_help runs, because a failure queues its
// message there for the launcher.
class Help : public testing::Test {
 protected:
  void SetUp() override { app.manage(state); }
  const std::vector<std::string>& log() const { return app.log->entries; }
  // Drains the launcher's queue. "[]" means nothing was queued; a failed take returns its error
  // text, so it also shows up in the comparison.
  std::string queued() {
    auto taken = desktop_menu::take_menu_actions("launcher", *state);
    return taken ? desktop_menu::to_json(*taken) : taken.error();
  }

  fake::App app;
  std::shared_ptr<desktop_menu::MenuState> state = make_menu_state();
};

// The one message a help failure queues. The window system's own error text is not part of it.
const std::string k_help_failed =
    R"([{"kind":"message","title":"Could not open help",)"
    R"("message":"Try opening Desktop Documentation again from the Help menu."}])";

// A first open builds the window once, and its spec fixes the page, title, sizes, script and both
// handlers. The navigation handler allows help.html and refuses index.html, as the filter tested
// below does.
TEST_F(Help, FirstOpenBuildsTheWindowOnTheHelpPage) {
  desktop_menu::open_help(app);
  EXPECT_THAT(log(), ElementsAre("build:desktop-help"));
  auto window = app.window("desktop-help");
  ASSERT_NE(window, nullptr);
  const shell::WindowSpec& spec = window->spec();
  EXPECT_EQ(spec.url, "/help.html");
  EXPECT_EQ(spec.title, "Halvix Desktop Help");
  EXPECT_EQ(spec.inner_size, (shell::Size{850, 735}));
  EXPECT_EQ(spec.min_inner_size, (shell::Size{480, 420}));
  EXPECT_EQ(spec.initialization_script, desktop_menu::help_injection_script());
  ASSERT_TRUE(spec.on_navigation);
  ASSERT_TRUE(spec.on_new_window);
  EXPECT_EQ(spec.on_navigation("halvix-app://localhost/help.html"), shell::NavigationDecision::allow);
  EXPECT_EQ(spec.on_navigation("halvix-app://localhost/index.html"), shell::NavigationDecision::refuse);
  // Everything else stays at the shell's defaults: the help page keeps no browser data of its own.
  EXPECT_FALSE(spec.on_download);
  EXPECT_FALSE(spec.data_store_id);
  EXPECT_FALSE(spec.title_bar_style);
  EXPECT_EQ(queued(), "[]");
}

// The second open finds the window by its label and only unminimizes, shows and focuses it, in
// that order. Since there is no second build, the page is not reloaded and the window count stays
// one.
TEST_F(Help, OpenWindowIsBroughtBackWithoutReloading) {
  desktop_menu::open_help(app);
  app.log->entries.clear();
  app.window("desktop-help")->minimized = true;
  desktop_menu::open_help(app);
  EXPECT_THAT(log(), ElementsAre("desktop-help:unminimize", "desktop-help:show", "desktop-help:set_focus"));
  EXPECT_FALSE(app.window("desktop-help")->minimized);
  EXPECT_TRUE(app.window("desktop-help")->focused);
  EXPECT_EQ(app.windows().size(), 1u);
}

// With the window gone, nothing answers to the label, so open_help builds it again with the first
// open's size.
TEST_F(Help, ClosedWindowIsBuiltAnew) {
  desktop_menu::open_help(app);
  app.remove_window("desktop-help");
  app.log->entries.clear();
  desktop_menu::open_help(app);
  EXPECT_THAT(log(), ElementsAre("build:desktop-help"));
  EXPECT_EQ(app.window("desktop-help")->spec().inner_size, (shell::Size{850, 735}));
}

// Each case makes one step fail. That step is still logged, and every later step is skipped: a
// failing show, for example, means set_focus never appears. Whatever failed, the launcher is then
// unminimized, shown and focused, a desktop-menu-action event with a null payload is emitted, and
// k_help_failed is queued.
TEST_F(Help, FailureIsReportedInTheLauncherAndStopsAtTheFirstFailingStep) {
  struct Case {
    const char* failing;
    bool window_exists;
    std::vector<std::string> attempted;  // the help window's operations, in order
  };
  const Case cases[] = {
      {"build:desktop-help", false, {"build:desktop-help"}},
      {"desktop-help:unminimize", true, {"desktop-help:unminimize"}},
      {"desktop-help:show", true, {"desktop-help:unminimize", "desktop-help:show"}},
      {"desktop-help:set_focus", true, {"desktop-help:unminimize", "desktop-help:show", "desktop-help:set_focus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    fake::App fresh;
    auto menu = make_menu_state();
    fresh.manage(menu);
    fresh.add_window("launcher");
    // Only the build case starts without a help window; the other steps are reached only when one
    // exists.
    if (c.window_exists) fresh.add_window("desktop-help");
    fresh.fail(c.failing, "the window system said no");
    desktop_menu::open_help(fresh);
    std::vector<std::string> expected = c.attempted;
    // The message brings the launcher to the front and tells the page.
    for (const char* step : {"launcher:unminimize", "launcher:show", "launcher:set_focus",
                             "emit:launcher:desktop-menu-action:null"}) {
      expected.push_back(step);
    }
    EXPECT_EQ(fresh.log->entries, expected);
    auto taken = desktop_menu::take_menu_actions("launcher", *menu);
    ASSERT_TRUE(taken);
    // The shell's own text is not shown.
    EXPECT_EQ(desktop_menu::to_json(*taken), k_help_failed);
  }
}

// Only the app scheme, with the host exactly "localhost" and the path exactly /help.html after
// parsing, is allowed; query and fragment do not matter. Everything else is refused: a path with
// other case, a percent-encoded dot, a trailing slash, another folder, the host in capitals or
// extended, a missing authority, another scheme, a bare path, empty text or bytes that are not
// UTF-8.
TEST(HelpNavigation, OnlyTheHelpPageItselfIsAllowed) {
  struct Case {
    const char* url;
    shell::NavigationDecision decision;
  };
  using enum shell::NavigationDecision;
  const Case cases[] = {
      {"halvix-app://localhost/help.html", allow},
      {"halvix-app://localhost/help.html#troubleshoot", allow},
      {"halvix-app://localhost/help.html?section=menus", allow},
      {"halvix-app://localhost/help.html?a=1#b", allow},
      {"halvix-app://localhost/docs/../help.html", allow},  // the parser resolves it to the same page
      {"halvix-app://localhost/index.html", refuse},
      {"halvix-app://localhost/", refuse},
      {"halvix-app://localhost/help.css", refuse},
      {"halvix-app://localhost/help.html/", refuse},
      {"halvix-app://localhost/Help.html", refuse},
      {"halvix-app://localhost/help%2Ehtml", refuse},
      {"halvix-app://localhost/docs/help.html", refuse},
      {"halvix-app://LOCALHOST/help.html", refuse},
      {"halvix-app://localhost.example/help.html", refuse},
      {"halvix-app:/help.html", refuse},
      {"halvix-app:help.html", refuse},
      {"https://localhost/help.html", refuse},
      {"http://localhost/help.html", refuse},
      {"file:///help.html", refuse},
      {"https://example.org/help.html", refuse},
      {"about:blank", refuse},
      {"javascript:alert(1)", refuse},
      {"/help.html", refuse},
      {"", refuse},
      {"\xff\xfe", refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_menu::help_navigation_filter(c.url), c.decision) << c.url;
  }
}

// A new window is denied for any URL, the help page itself included, and whatever features are
// asked for.
TEST(HelpNavigation, NoWindowIsEverOpened) {
  for (const char* url : {"halvix-app://localhost/help.html", "https://example.org/", ""}) {
    EXPECT_EQ(desktop_menu::help_new_window_handler(url, shell::WindowFeatures{shell::Size{300, 200}}),
              shell::NewWindowResponse::deny);
  }
}

// The lengths are pinned first so that the substr offsets below cut exactly at the edges of k_head
// and k_tail.
TEST(HelpScript, WrapsTheArticleInOneJsonStringLiteral) {
  ASSERT_EQ(k_head.size(), 144u);
  ASSERT_EQ(k_tail.size(), 21u);
  const std::string script = desktop_menu::help_injection_script();
  ASSERT_TRUE(script.starts_with(k_head));
  ASSERT_TRUE(script.ends_with(k_tail));
  const std::string literal = script.substr(k_head.size(), script.size() - k_head.size() - k_tail.size());
  // The literal reads back as exactly the article.
  auto parsed = nlohmann::json::parse(literal);
  ASSERT_TRUE(parsed.is_string());
  EXPECT_EQ(parsed.get<std::string>(), help_article_html);
  // Line breaks are escaped, so the script is one line; the typographic characters stay as they are.
  EXPECT_EQ(script.find('\n'), std::string::npos);
  // The escaped form "\\n" shows up in the literal where the article has a real newline after its
  // heading.
  EXPECT_THAT(literal, HasSubstr("</h1>\\n<p>"));
  for (const char* character : {"\u2019", "\u2192", "\u2318"}) EXPECT_THAT(literal, HasSubstr(character));
  // Finding no backslash-u anywhere shows that characters outside ASCII were written as raw UTF-8,
  // not escaped.
  EXPECT_EQ(literal.find("\\u"), std::string::npos);
}

TEST(HelpArticle, IsTwentyNineLinesOfTheAllowedMarkup) {
  std::vector<std::string> lines;
  std::string_view rest = help_article_html;
  // The split below needs this. Each pass drops one line with its newline, so a last line without
  // one would leave find returning npos.
  ASSERT_TRUE(rest.ends_with('\n'));
  while (!rest.empty()) {
    auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  EXPECT_EQ(lines.size(), 29u);

  // Only these elements, and every one closed in order.
  const std::set<std::string> allowed = {"h1", "h2", "p", "ol", "ul", "li", "strong", "code"};
  const std::string article(help_article_html);
  std::vector<std::string> open;
  // Group 1 is the slash of a closing tag, group 2 the name up to a space or '>', and group 3
  // whatever follows the name, which must be empty. Opening tags are pushed and closing tags must
  // match the top of the stack, so the nesting order is checked, not just the counts.
  const std::regex tag("<(/?)([^ >]*)([^>]*)>");
  for (auto it = std::sregex_iterator(article.begin(), article.end(), tag); it != std::sregex_iterator(); ++it) {
    const std::string name = (*it)[2];
    EXPECT_TRUE(allowed.contains(name)) << name;
    EXPECT_EQ((*it)[3].length(), 0) << "attributes on " << name;
    if ((*it)[1].length() == 0) {
      open.push_back(name);
    } else {
      ASSERT_FALSE(open.empty()) << "</" << name << "> closes nothing";
      EXPECT_EQ(open.back(), name);
      open.pop_back();
    }
  }
  EXPECT_TRUE(open.empty());

  // "&amp;" is the one entity; a bare "&" would not survive innerHTML as written.
  for (auto at = article.find('&'); at != std::string::npos; at = article.find('&', at + 1)) {
    // compare with a length of five also fails when the '&' sits too close to the end to begin
    // "&amp;".
    EXPECT_EQ(article.compare(at, 5, "&amp;"), 0) << article.substr(at, 12);
  }
  // No character outside ASCII but the three typographic ones.
  for (std::size_t i = 0; i < article.size(); ++i) {
    // Every byte of 0x80 or more must begin one of the three three-byte UTF-8 sequences.
    if (static_cast<unsigned char>(article[i]) < 0x80) continue;
    const bool known = article.compare(i, 3, "\u2019") == 0 || article.compare(i, 3, "\u2192") == 0 ||
                       article.compare(i, 3, "\u2318") == 0;
    ASSERT_TRUE(known) << "at byte " << i;
    // Skips the two continuation bytes; the loop's ++i passes the lead byte.
    i += 2;
  }
}

TEST(HelpArticle, HoldsItsSectionsInOrderWithTheFixedSentences) {
  const std::string article(help_article_html);
  const char* in_order[] = {
      "<h1>Halvix Desktop application</h1>",
      "<p>Use Halvix Desktop to sign in to your institution from a dedicated app window.",
      "without sharing browser storage or sign-in sessions",
      "<h2>Install and connect</h2>",
      "<ol>",
      "The Apple silicon build requires macOS 14 or later.",
      "<strong>Halvix Desktop</strong>",
      "<strong>Applications</strong>",
      "<strong>\u2318Q</strong>",
      "<strong>Add institution</strong>",
      "<code>https://",
      "<code>/login/</code>",
      "<strong>Verify &amp; connect</strong>",
      "The app checks that the server supports Halvix Desktop, saves the connection, and opens the "
      "institution window.",
      "</ol>",
      "Your password goes directly to your institution. The desktop app keeps its own sign-in cookies, "
      "separate from Safari or Chrome.",
      "<h2>Switch or manage institutions</h2>",
      "<strong>Institution \u2192 Switch Institution</strong>",
      "<strong>Institution \u2192 Manage Institutions</strong>",
      "<strong>Managed by IT</strong>",
      "<strong>Disconnect This Window</strong> closes the institution window without signing you out or "
      "removing the profile",
      "<strong>Sign out</strong>",
      "<h2>Use the desktop menus</h2>",
      "<li><strong>File \u2192 Print / Save as PDF</strong>",
      "<li><strong>View</strong>",
      "<li><strong>Window</strong>",
      "<li><strong>Help \u2192 Desktop Documentation</strong> opens this guide in its own window, even when "
      "offline",
      "<li><strong>Help \u2192 Check for Updates</strong>",
      "<h2>Troubleshoot a connection</h2>",
      "<li><strong>The app can\u2019t verify the server.</strong>",
      "<li><strong>Institutional sign-in is blocked or loops.</strong>",
      "<li><strong>You can sign in on the web but not in the app.</strong>",
      "<p>When reporting a problem, include the app version, macOS version, and steps to reproduce it. Leave "
      "out passwords, authentication links, and student or staff data.</p>\n",
  };
  // Each piece is searched for from the end of the one before, so a piece that is present but
  // earlier than its predecessor counts as missing.
  std::size_t from = 0;
  for (const char* piece : in_order) {
    const auto at = article.find(piece, from);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << piece;
    from = at + std::string_view(piece).size();
  }
  // The last piece ends with the closing paragraph and its newline, so this shows nothing follows
  // it.
  EXPECT_EQ(from, article.size());
  // Five install steps, five menus, three troubles.
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (auto at = article.find(text); at != std::string::npos; at = article.find(text, at + 1)) ++n;
    return n;
  };
  // 13 list items are the five install steps, five menu items and three troubles.
  EXPECT_EQ(count("<li>"), 13u);
  EXPECT_EQ(count("<h2>"), 4u);
}

}  // namespace
