// End-to-end tests of the help window: "Desktop Documentation" chosen through the real menu bar actions of
// halvix-desktop-e2e, under Xvfb and a private D-Bus session with no network, and the page inspected
// through the test probe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.h"

namespace {

using e2e::Json;
using e2e::wait_until;
using namespace std::chrono_literals;

constexpr const char* k_help_url = "halvix-app://localhost/help.html";

class HelpWindow : public e2e::HostTest {
 protected:
  HelpWindow() : HostTest("halvix-help-e2e") {}

  void SetUp() override {
    HostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_TRUE(page_ready("launcher")) << "the launcher page did not load";
  }

  // Chooses a menu item as the menu bar does: by activating its application action.
  bool menu(const std::string& id) { return m_probe->activate("menu." + id); }
  // Opens the help window through the menu and waits until its page has loaded.
  void open_help() {
    ASSERT_TRUE(menu("docs"));
    ASSERT_TRUE(page_ready("desktop-help")) << m_probe->windows().dump();
  }
  // Whether the help page left its document within `within` (a refused navigation leaves it in place).
  bool left_page(std::chrono::steady_clock::duration within) {
    return wait_until(
        [&] {
          Json help = m_probe->window("desktop-help");
          return help["url"] != k_help_url ||
                 m_probe->eval_value("desktop-help", "return window.__mark === 1;") != true;
        },
        within);
  }
};

TEST_F(HelpWindow, OpensOnTheHelpPageWithTheBuiltInArticle) {
  open_help();
  Json help = m_probe->window("desktop-help");
  EXPECT_EQ(help["url"], k_help_url);
  EXPECT_EQ(help["title"], "Halvix Desktop Help");
  EXPECT_EQ(help["width"], 850);
  EXPECT_EQ(help["height"], 735);
  // The article arrived from the program: no network, no other page. Its typographic characters and
  // line breaks came through the script unchanged.
  Json article = m_probe->eval_value("desktop-help", R"JS(
    const main = document.getElementById('help-article');
    return {
      h1: main.querySelector('h1')?.textContent,
      h2: [...main.querySelectorAll('h2')].map(h => h.textContent),
      steps: main.querySelectorAll('ol > li').length,
      code: [...main.querySelectorAll('code')].map(c => c.textContent),
      text: main.textContent,
      html: main.innerHTML,
      header: document.querySelector('header.help-bar')?.textContent.replace(/\s+/g, ' ').trim(),
    };
  )JS");
  ASSERT_TRUE(article.is_object()) << m_probe->request({{"op", "windows"}}).dump();
  EXPECT_EQ(article["h1"], "Halvix Desktop application");
  EXPECT_EQ(article["h2"], Json::array({"Install and connect", "Switch or manage institutions",
                                        "Use the desktop menus", "Troubleshoot a connection"}));
  EXPECT_EQ(article["steps"], 5);
  ASSERT_EQ(article["code"].size(), 2u);
  EXPECT_EQ(article["code"][1], "/login/");
  const std::string text = article["text"];
  for (const char* piece : {"Verify & connect", "Institution \u2192 Switch Institution", "\u2318Q",
                            "The app can\u2019t verify the server."}) {
    EXPECT_NE(text.find(piece), std::string::npos) << piece;
  }
  EXPECT_NE(article["html"].get<std::string>().find("</h1>\n<p>"), std::string::npos);
  EXPECT_EQ(article["header"], "Halvix Desktop / Help");
  // One help window, beside the launcher.
  EXPECT_EQ(m_probe->windows().size(), 2u);
}

TEST_F(HelpWindow, SecondChoiceBringsTheSameWindowBackWithoutReloading) {
  open_help();
  ASSERT_EQ(m_probe->eval_value("desktop-help", "window.__mark = 1; return true;"), true);
  ASSERT_TRUE(m_probe->request({{"op", "minimize"}, {"label", "desktop-help"}}).value("ok", false));
  ASSERT_TRUE(menu("docs"));
  ASSERT_TRUE(wait_until([&] { return m_probe->window("desktop-help").value("visible", false); }));
  EXPECT_EQ(m_probe->eval_value("desktop-help", "return window.__mark === 1;"), true);
  EXPECT_EQ(m_probe->windows().size(), 2u);
  // Closed, it is built anew at its first size.
  ASSERT_TRUE(m_probe->request({{"op", "close"}, {"label", "desktop-help"}}).value("ok", false));
  ASSERT_TRUE(wait_until([&] { return m_probe->window("desktop-help").is_null(); }, e2e::k_step_deadline));
  open_help();
  EXPECT_EQ(m_probe->eval_value("desktop-help", "return window.__mark === undefined;"), true);
  EXPECT_EQ(m_probe->window("desktop-help")["width"], 850);
}

TEST_F(HelpWindow, StaysOnItsPageAndOpensNoWindow) {
  open_help();
  ASSERT_EQ(m_probe->eval_value("desktop-help", "window.__mark = 1; return true;"), true);
  // Another embedded page, another origin, a link followed by a click: all refused without a word.
  for (const char* script : {
           "location.href = 'halvix-app://localhost/index.html'; return true;",
           "location.href = 'https://127.0.0.1:9/help.html'; return true;",
           "const a = document.createElement('a'); a.href = 'index.html'; document.body.append(a); a.click(); "
           "return true;",
       }) {
    SCOPED_TRACE(script);
    ASSERT_EQ(m_probe->eval_value("desktop-help", script), true);
    EXPECT_FALSE(left_page(3s));
  }
  // Neither a script nor a link with a target opens a window.
  m_probe->eval_value("desktop-help", "window.open('halvix-app://localhost/help.html'); return true;");
  m_probe->eval_value("desktop-help",
                "const a = document.createElement('a'); a.href = 'help.html'; a.target = '_blank'; "
                "document.body.append(a); a.click(); return true;");
  EXPECT_FALSE(wait_until([&] { return m_probe->windows().size() != 2; }, 2s)) << m_probe->windows().dump();
  // The page itself with a fragment stays allowed: the document is the same one.
  ASSERT_EQ(m_probe->eval_value("desktop-help", "location.href = 'help.html#troubleshoot'; return true;"), true);
  ASSERT_TRUE(wait_until([&] {
    return m_probe->window("desktop-help")["url"] == std::string(k_help_url) + "#troubleshoot";
  }, e2e::k_step_deadline));
  EXPECT_EQ(m_probe->eval_value("desktop-help", "return window.__mark === 1;"), true);
  // And with a query it loads the help page again, article and all.
  ASSERT_EQ(m_probe->eval_value("desktop-help", "location.href = 'help.html?again=1'; return true;"), true);
  ASSERT_TRUE(wait_until([&] {
    return m_probe->window("desktop-help")["url"] == std::string(k_help_url) + "?again=1" && page_ready("desktop-help") &&
           m_probe->eval_value("desktop-help", "return document.querySelector('#help-article h1')?.textContent;") ==
               "Halvix Desktop application";
  }));
}

}  // namespace
