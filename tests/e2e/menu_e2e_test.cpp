// End-to-end tests of the native menu bar: the real host under Xvfb and a private D-Bus session, its menu
// items chosen through the application's GAction group (what the menu bar itself activates), and the
// outcome read back through the test probe.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "harness.h"

namespace {

using e2e::Json;
using e2e::wait_until;

class MenuBar : public e2e::HostTest {
 protected:
  MenuBar() : HostTest("halvix-menu-e2e") {}

  void SetUp() override {
    HostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_host());
    ASSERT_TRUE(window_loaded("launcher")) << "the launcher page did not load";
  }

  // Whether the custom item's action is enabled; null when there is no such action.
  Json enabled(const std::string& id) {
    Json actions = m_probe->actions();
    const std::string name = "menu." + id;
    if (!actions.is_object() || !actions["actions"].contains(name)) return nullptr;
    return actions["actions"][name];
  }
};

TEST_F(MenuBar, EveryWindowShowsTheBarWithItsSevenSubmenus) {
  Json actions = m_probe->actions();
  ASSERT_TRUE(actions.is_object());
  EXPECT_EQ(actions["menubar"], Json::array({"Halvix Desktop", "File", "Institution", "Edit", "View", "Window", "Help"}));
  for (const char* id : {"quit", "close", "add", "switch", "manage", "reload", "zoom-in", "zoom-out", "zoom-reset",
                         "fullscreen", "minimize", "maximize", "show-institutions", "docs", "report", "updates"}) {
    EXPECT_EQ(enabled(id), true) << id;
  }
  EXPECT_EQ(enabled("print"), false);
  EXPECT_EQ(enabled("disconnect"), false);
  EXPECT_EQ(m_probe->window("launcher")["show_menubar"], true);
  // The standard items have the shell's own actions; choosing them opens no window of the program's and
  // leaves the application answering.
  ASSERT_TRUE(focus("launcher"));
  for (const char* action : {"shell.about", "shell.select-all", "shell.copy", "shell.undo", "shell.redo",
                             "shell.bring-all-to-front"}) {
    EXPECT_TRUE(m_probe->activate(action)) << action;
  }
  Json windows = m_probe->request({{"op", "windows"}});
  ASSERT_TRUE(windows.value("ok", false));
  EXPECT_EQ(windows["value"].size(), 1U) << windows.dump();
}

TEST_F(MenuBar, ZoomActsOnTheFocusedWindowInTenPercentSteps) {
  ASSERT_TRUE(focus("launcher"));
  auto zoom = [&] { return m_probe->window("launcher").value("zoom", 0.0); };
  ASSERT_TRUE(m_probe->activate("menu.zoom-in"));
  ASSERT_TRUE(m_probe->activate("menu.zoom-in"));
  ASSERT_TRUE(wait_until([&] { return std::abs(zoom() - 1.2) < 1e-9; }, e2e::k_step_deadline)) << zoom();
  ASSERT_TRUE(m_probe->activate("menu.zoom-out"));
  ASSERT_TRUE(wait_until([&] { return std::abs(zoom() - 1.1) < 1e-9; }, e2e::k_step_deadline)) << zoom();
  ASSERT_TRUE(m_probe->activate("menu.zoom-reset"));
  ASSERT_TRUE(wait_until([&] { return zoom() == 1.0; }, e2e::k_step_deadline)) << zoom();
}

TEST_F(MenuBar, PrintAndDisconnectFollowTheFocusedInstitutionWindow) {
  Json built = m_probe->request({{"op", "build_window"},
                                {"label", "institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
                                {"url", "/help.html"}});
  ASSERT_TRUE(built.value("ok", false)) << built.dump();
  ASSERT_TRUE(focus("institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"));
  ASSERT_TRUE(wait_until([&] { return enabled("print") == true && enabled("disconnect") == true; }, e2e::k_step_deadline));
  ASSERT_TRUE(focus("launcher"));
  ASSERT_TRUE(wait_until([&] { return enabled("print") == false && enabled("disconnect") == false; }, e2e::k_step_deadline));
  // "Disconnect This Window" does nothing while the launcher has focus (the action runs before the probe
  // answers); from the institution window it closes that window.
  ASSERT_TRUE(m_probe->activate("menu.disconnect"));
  EXPECT_FALSE(m_probe->window("institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").is_null());
  EXPECT_FALSE(m_probe->window("launcher").is_null());
  ASSERT_TRUE(focus("institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"));
  ASSERT_TRUE(m_probe->activate("menu.disconnect"));
  ASSERT_TRUE(wait_until([&] { return m_probe->window("institution-6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b").is_null(); }, e2e::k_step_deadline));
  EXPECT_FALSE(m_probe->window("launcher").is_null());
}

TEST_F(MenuBar, InstitutionItemsReachTheLauncherPageThroughTheQueue) {
  Json listening = m_probe->eval("launcher", R"JS(
    window.__menuEvents = 0;
    await window.__HALVIX__.listen('desktop-menu-action', () => { window.__menuEvents += 1; });
    return true;
  )JS");
  ASSERT_TRUE(listening.value("ok", false)) << listening.dump();
  // Chosen while the launcher is minimized: the action brings it back and announces itself.
  ASSERT_TRUE(m_probe->request({{"op", "minimize"}, {"label", "launcher"}}).value("ok", false));
  ASSERT_TRUE(m_probe->activate("menu.switch"));
  ASSERT_TRUE(wait_until([&] {
    Json seen = m_probe->eval("launcher", "return window.__menuEvents;");
    return seen.value("ok", false) && seen["value"] == 1;
  }, e2e::k_step_deadline));
  EXPECT_TRUE(m_probe->window("launcher").value("visible", false));
}

TEST_F(MenuBar, QuitEndsTheApplicationWithExitCodeZero) {
  ASSERT_TRUE(m_probe->activate("menu.quit"));
  EXPECT_EQ(m_host->wait_for_exit(), 0);
}

}  // namespace
