// The menu bar's model (every entry, in order, with its id, label, accelerator and initial state) and its
// installation through the shell's menu service, including every step that can fail.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "desktop_menu/menu.h"
#include "desktop_menu/menu_state.h"
#include "fake_shell.h"
#include "main/startup.h"

namespace {

using shell::MenuItemSpec;
using shell::StandardMenuItemSpec;
using shell::StandardMenuRole;

// Gives each StandardMenuRole the short token used in the expected tables, such as hide_others
// giving "hide-others". The "?" after the switch is reached only for a value outside the listed
// enumerators, so every path still returns a string.
std::string role_name(StandardMenuRole role) {
  switch (role) {
    case StandardMenuRole::about: return "about";
    case StandardMenuRole::hide: return "hide";
    case StandardMenuRole::hide_others: return "hide-others";
    case StandardMenuRole::show_all: return "show-all";
    case StandardMenuRole::undo: return "undo";
    case StandardMenuRole::redo: return "redo";
    case StandardMenuRole::cut: return "cut";
    case StandardMenuRole::copy: return "copy";
    case StandardMenuRole::paste: return "paste";
    case StandardMenuRole::select_all: return "select-all";
    case StandardMenuRole::bring_all_to_front: return "bring-all-to-front";
  }
  return "?";
}

// One line per entry: "id | label | accelerator | on/off", "<role>" (with a label when the item has one)
// or "---".
std::string describe(const shell::MenuEntry& entry) {
  // std::get_if yields null unless the entry holds that alternative, so each branch tests one kind
  // in turn. An entry that is neither kind is written as "---". For example, the quit item becomes
  // "quit | Quit … | CmdOrCtrl+Q | on".
  if (const auto* item = std::get_if<MenuItemSpec>(&entry)) {
    // An item without an accelerator shows "-", as in "manage | Manage Institutions… | - | on".
    return item->id + " | " + item->label + " | " + item->accelerator.value_or("-") + " | " +
           (item->enabled ? "on" : "off");
  }
  if (const auto* standard = std::get_if<StandardMenuItemSpec>(&entry)) {
    // The label follows a space only when it is set. The about item gives "<about> About …", while
    // hide gives just "<hide>".
    return "<" + role_name(standard->role) + ">" + (standard->label ? " " + *standard->label : "");
  }
  return "---";
}

// Builds the whole bar and compares it with this table: the submenu count, each title, and every
// entry of each submenu in order as a describe string. A moved, added or relabelled item fails
// here.
TEST(MenuBar, EverySubmenuHoldsItsEntriesInOrder) {
  struct Expected {
    const char* title;
    std::vector<std::string> entries;
  };
  const std::vector<Expected> expected = {
      {"Halvix Desktop",
       {"<about> About Halvix Desktop", "---", "<hide>", "<hide-others>", "<show-all>", "---",
        "quit | Quit Halvix Desktop | CmdOrCtrl+Q | on"}},
      {"File",
       {"print | Print / Save as PDF\u2026 | CmdOrCtrl+P | off", "---", "close | Close Window | CmdOrCtrl+W | on"}},
      {"Institution",
       {"add | Add Institution\u2026 | CmdOrCtrl+Shift+N | on", "switch | Switch Institution\u2026 | CmdOrCtrl+Shift+I | on",
        "manage | Manage Institutions\u2026 | - | on", "---", "disconnect | Disconnect This Window | - | off"}},
      {"Edit", {"<undo>", "<redo>", "---", "<cut>", "<copy>", "<paste>", "<select-all>"}},
      {"View",
       {"reload | Reload | CmdOrCtrl+R | on", "---", "zoom-in | Zoom In | CmdOrCtrl+= | on",
        "zoom-out | Zoom Out | CmdOrCtrl+- | on", "zoom-reset | Actual Size | CmdOrCtrl+0 | on", "---",
        "fullscreen | Toggle Full Screen | Ctrl+Cmd+F | on"}},
      {"Window",
       {"minimize | Minimize | CmdOrCtrl+M | on", "maximize | Maximize / Restore | - | on", "---",
        "show-institutions | Show Institution Directory | - | on", "<bring-all-to-front>"}},
      {"Help",
       {"docs | Desktop Documentation | - | on", "report | Report a Problem\u2026 | - | on", "---",
        "updates | Check for Updates\u2026 | - | on"}},
  };
  // The version string has no effect on these strings, because describe never prints the about
  // metadata.
  const shell::MenuBar bar = desktop_menu::menu_bar("0.1.9");
  // ASSERT rather than EXPECT, so the loop never indexes past the end of bar.submenus when the
  // counts differ.
  ASSERT_EQ(bar.submenus.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Tags any failure inside this iteration with the submenu title, so a wrong entry names the
    // submenu it belongs to.
    SCOPED_TRACE(expected[i].title);
    EXPECT_EQ(bar.submenus[i].title, expected[i].title);
    std::vector<std::string> seen;
    for (const auto& entry : bar.submenus[i].entries) seen.push_back(describe(entry));
    EXPECT_EQ(seen, expected[i].entries);
  }
}

// Counts every custom item and collects its id in a set. A repeated id collapses in the set, so
// the set ends up smaller than the count.
TEST(MenuBar, CustomIdsAreDistinctAndEllipsesAreOneCharacter) {
  std::set<std::string> ids;
  std::size_t custom = 0;
  for (const auto& submenu : desktop_menu::menu_bar("0.1.9").submenus) {
    for (const auto& entry : submenu.entries) {
      const auto* item = std::get_if<MenuItemSpec>(&entry);
      // Standard items and separators have no id and are left out of both the count and the set.
      if (item == nullptr) continue;
      ++custom;
      ids.insert(item->id);
      EXPECT_FALSE(item->label.ends_with("...")) << item->label;
    }
  }
  // With the table above, there are 18 custom items, so the set must hold 18 ids.
  EXPECT_EQ(ids.size(), custom);
}

TEST(MenuBar, AboutCarriesNameVersionAndCommentsOnly) {
  const shell::MenuBar bar = desktop_menu::menu_bar("2.3.4-rc.1");
  // std::get throws if the first entry is not a standard item, and gtest reports that exception as
  // a failure of this test.
  const auto& about = std::get<StandardMenuItemSpec>(bar.submenus.front().entries.front());
  ASSERT_EQ(about.role, StandardMenuRole::about);
  // about is optional, so it is checked before it is dereferenced on the next line.
  ASSERT_TRUE(about.about);
  EXPECT_EQ(*about.about, (shell::AboutMetadata{"Halvix Desktop", "2.3.4-rc.1",
                                                "One desktop workspace for your Halvix institutions."}));
  // No other standard item carries anything of the program's.
  for (const auto& submenu : bar.submenus) {
    for (const auto& entry : submenu.entries) {
      const auto* standard = std::get_if<StandardMenuItemSpec>(&entry);
      // Skips custom items and the about item itself. Every other standard role must leave both
      // optional fields unset.
      if (standard == nullptr || standard->role == StandardMenuRole::about) continue;
      EXPECT_FALSE(standard->label) << role_name(standard->role);
      EXPECT_FALSE(standard->about) << role_name(standard->role);
    }
  }
}

// Installs the menu into the fake shell and checks the calls in order. The bar is installed first,
// then its "Window" and "Help" submenus are registered by title.
TEST(Install, InstallsRegistersAndHandsOutTheVeryItems) {
  fake::App app;
  ASSERT_TRUE(desktop_menu::install(app));
  EXPECT_EQ(app.log->entries,
            (std::vector<std::string>{"install_menu", "set_windows_menu:Window", "set_help_menu:Help"}));
  // app.menu holds the bar the fake shell received, which the following line reads from.
  ASSERT_TRUE(app.menu);
  // The installed bar is the model with the application's version in its About item.
  EXPECT_EQ(std::get<StandardMenuItemSpec>(app.menu->submenus.front().entries.front()).about->version, "0.1.9");

  // Right after installation only the two focus-dependent items are disabled.
  for (const auto& [id, item] : app.menu_items) {
    // An item's enabled flag is expected to be true for every id except print and disconnect.
    EXPECT_EQ(item->enabled, id != "print" && id != "disconnect") << id;
  }
  // state<ContextItems>() returns what install registered in the app. A null pointer means nothing
  // was registered.
  auto items = app.state<desktop_menu::ContextItems>();
  ASSERT_NE(items, nullptr);
  ASSERT_NE(items->print_item, nullptr);
  ASSERT_NE(items->disconnect_item, nullptr);
  EXPECT_EQ(items->print_item->id(), "print");
  EXPECT_EQ(items->disconnect_item->id(), "disconnect");
  // Changing an item through its handle changes the item in the installed bar.
  ASSERT_TRUE(items->print_item->set_enabled(true));
  EXPECT_TRUE(app.menu_items.at("print")->enabled);
  EXPECT_FALSE(app.menu_items.at("disconnect")->enabled);
}

// Each case makes one named shell step fail. attempted lists the logged calls up to and including
// the failing one. installed says whether the bar was already in place when the failure happened.
TEST(Install, FirstFailingStepEndsItWithTheShellsErrorAndNoContextItems) {
  struct Case {
    const char* failing;
    std::vector<std::string> attempted;
    bool installed;
  };
  // The two menu_item cases expect the same log as set_help_menu, so looking up an item adds no
  // log line. Those lookups come after all three logged calls.
  const Case cases[] = {
      {"install_menu", {"install_menu"}, false},
      {"set_windows_menu", {"install_menu", "set_windows_menu:Window"}, true},
      {"set_help_menu", {"install_menu", "set_windows_menu:Window", "set_help_menu:Help"}, true},
      {"menu_item:print", {"install_menu", "set_windows_menu:Window", "set_help_menu:Help"}, true},
      {"menu_item:disconnect", {"install_menu", "set_windows_menu:Window", "set_help_menu:Help"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // A fresh App per case, so the log, the failure setting and the registered state never carry
    // over between cases.
    fake::App app;
    // fail(step, message) makes that one step return message. The next checks require install to
    // return exactly this text.
    app.fail(c.failing, std::string("shell refused ") + c.failing);
    auto done = desktop_menu::install(app);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), std::string("shell refused ") + c.failing);
    EXPECT_EQ(app.log->entries, c.attempted);
    // Even in the "menu_item:disconnect" case, where the print handle was already obtained, no
    // ContextItems may be registered.
    EXPECT_EQ(app.state<desktop_menu::ContextItems>(), nullptr);
    // A failure after installing leaves the bar installed.
    EXPECT_EQ(app.menu.has_value(), c.installed);
  }
}

TEST(Install, ShellWithoutAMenuServiceStopsSetUpBeforeAnyWindow) {
  // A shell that keeps the default (no menu service) fails the installation, and set-up stops there:
  // no launcher window is built.
  class NoMenus : public fake::App {
   public:
    // Calling the base class here replaces the fake's own install_menu, so this shell answers as
    // shell::App does. The expected error is k_no_menu_service.
    std::expected<void, std::string> install_menu(const shell::MenuBar& bar) override {
      return shell::App::install_menu(bar);
    }
  } app;
  // mkdtemp rewrites the trailing XXXXXX in place with a unique directory name, so the pattern
  // must be a writable array rather than a string literal.
  char pattern[] = "/tmp/halvix-menu-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // Points set-up at a data directory inside the temporary directory, so nothing is written to a
  // real user's data.
  app.data_dir = std::filesystem::path(pattern) / "data";
  auto done = setup_application(app);
  // Removed before the assertions, because a failed ASSERT returns early and would otherwise leave
  // the directory behind.
  std::filesystem::remove_all(pattern);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), shell::k_no_menu_service);
  EXPECT_EQ(app.window("launcher"), nullptr);
  EXPECT_EQ(app.state<desktop_menu::ContextItems>(), nullptr);
}

}  // namespace
