// The GTK menu service's translation of accelerators and item ids, which needs no display: every
// accelerator of the product's menu bar must become a binding GTK accepts, and bad text a clear message.
#include <gtest/gtest.h>

#include <variant>

#include "desktop_menu/menu.h"
#include "shell/gtk/gtk_menu.h"

namespace {

using shell::gtk::gtk_accelerator;
using shell::gtk::menu_action_name;

TEST(GtkAccelerator, TranslatesTheMenuServicesText) {
  struct Case {
    const char* text;
    const char* gtk;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Q", "<Primary>q"},
      {"CmdOrCtrl+Shift+N", "<Primary><Shift>n"},
      {"CmdOrCtrl+=", "<Primary>equal"},
      {"CmdOrCtrl+-", "<Primary>minus"},
      {"CmdOrCtrl+0", "<Primary>0"},
      {"Ctrl+Cmd+F", "<Control><Super>f"},
      {"ctrl+shift+f11", "<Control><Shift>F11"},
      {"Alt+Escape", "<Alt>Escape"},
      {"Ctrl++", "<Control>plus"},
      {"Shift+Ctrl+Shift+A", "<Shift><Control>a"},
      {"F5", "F5"},
  };
  for (const auto& c : cases) {
    auto translated = gtk_accelerator(c.text);
    ASSERT_TRUE(translated) << c.text << ": " << translated.error();
    EXPECT_EQ(*translated, c.gtk) << c.text;
  }
}

TEST(GtkAccelerator, RefusesTextThatNamesNoKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "the accelerator \"\" has no key"},
      {"CmdOrCtrl+", "the accelerator \"CmdOrCtrl+\" has no key"},
      {"Hyper+Q", "the accelerator \"Hyper+Q\" has an unknown modifier \"Hyper\""},
      {"Ctrl+Shift", "the accelerator \"Ctrl+Shift\" has an unknown key \"Shift\""},
      {"Ctrl+F0", "the accelerator \"Ctrl+F0\" has an unknown key \"F0\""},
      {"Ctrl++Q", "the accelerator \"Ctrl++Q\" has an empty part"},
      {"Ctrl+\xC3\xA9", "the accelerator \"Ctrl+\xC3\xA9\" has an unknown key \"\xC3\xA9\""},
      {"Ctrl+\x01", "the accelerator \"Ctrl+\x01\" has an unknown key \"\x01\""},
  };
  for (const auto& c : cases) {
    auto translated = gtk_accelerator(c.text);
    ASSERT_FALSE(translated) << c.text;
    EXPECT_EQ(translated.error(), c.message);
  }
}

TEST(GtkAccelerator, EveryItemOfTheProductMenuCanBeInstalled) {
  for (const auto& submenu : desktop_menu::menu_bar("0.1.9").submenus) {
    for (const auto& entry : submenu.entries) {
      const auto* item = std::get_if<shell::MenuItemSpec>(&entry);
      if (item == nullptr) continue;
      EXPECT_TRUE(menu_action_name(item->id)) << item->id;
      if (item->accelerator) {
        EXPECT_TRUE(gtk_accelerator(*item->accelerator)) << *item->accelerator;
      }
    }
  }
}

TEST(MenuActionName, OnlyIdsThatCanNameAnAction) {
  EXPECT_EQ(menu_action_name("zoom-in"), "menu.zoom-in");
  for (const char* id : {"", "two words", "quit!", "caf\xC3\xA9"}) {
    auto name = menu_action_name(id);
    ASSERT_FALSE(name) << id;
    EXPECT_EQ(name.error(), std::string("the menu item id \"") + id + "\" cannot name an action");
  }
}

}  // namespace
