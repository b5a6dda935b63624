// The GTK menu service's translation of accelerators and item ids, which needs no display: every
// accelerator of the product's menu bar must become a binding GTK accepts, and bad text a clear message.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "desktop_menu/menu.h"
#include "shell/gtk/gtk_menu.h"

namespace {

using shell::gtk::gtk_accelerator;
using shell::gtk::menu_action_name;
using shell::gtk::mnemonic_titles;

// Each case pairs the menu service's text with the GTK binding it must become. Together they show
// that CmdOrCtrl becomes <Primary> and Cmd becomes <Super>, and that modifier names match in any
// case. Letter keys come out in lower case, while function keys keep upper case. =, - and + become
// the key names equal, minus and plus. A repeated modifier is written once, in the order it first
// appears: "Shift+Ctrl+Shift+A" gives "<Shift><Control>a".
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
  // ASSERT, not EXPECT: on an error value the test ends before *translated is read.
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
  // "Ctrl++" in the previous test is read as the plus key, but "Ctrl++Q" leaves an empty middle
  // part and is refused for that. "Ctrl+Shift" has only modifiers, so its last part is reported as
  // an unknown key. Bytes outside printable ASCII are quoted back in the message as given.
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

// Walks the real menu bar, so a change to the menu that brings an id or accelerator GTK cannot
// take fails here, with no display needed.
TEST(GtkAccelerator, EveryItemOfTheProductMenuCanBeInstalled) {
  for (const auto& submenu : desktop_menu::menu_bar("0.1.9").submenus) {
    for (const auto& entry : submenu.entries) {
      // Only the MenuItemSpec alternative of an entry carries an id and an accelerator; other
      // alternatives are skipped.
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
  // The accepted id gains the prefix "menu."; an empty id, a space, "!" or bytes outside ASCII are
  // each refused with a message that quotes the id.
  for (const char* id : {"", "two words", "quit!", "caf\xC3\xA9"}) {
    auto name = menu_action_name(id);
    ASSERT_FALSE(name) << id;
    EXPECT_EQ(name.error(), std::string("the menu item id \"") + id + "\" cannot name an action");
  }
}

// Each title gets its own letter where the letters allow: one-word titles keep their initial, the
// others take a free initial of one of their words, then any free letter.
TEST(MnemonicTitles, GivesEachTitleAFreeLetter) {
  // One-word titles claim their initials first. That is why the two-word product title takes the D
  // of its second word: its first initial is already taken by Help. File loses F to Format and
  // takes its next free letter, i. The third "Ab" finds every letter taken and gets no mnemonic.
  // An underscore already in a title is doubled so it is not read as a mnemonic.
  struct Case {
    const char* name;
    std::vector<std::string> titles;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"product bar",
       {"Halvix Desktop", "File", "Institution", "Edit", "View", "Window", "Help"},
       {"Halvix _Desktop", "_File", "_Institution", "_Edit", "_View", "_Window", "_Help"}},
      {"same initial", {"Format", "File"}, {"_Format", "F_ile"}},
      {"no free initial", {"Open", "Output"}, {"_Open", "O_utput"}},
      {"no free letter", {"Ab", "Ba", "Ab"}, {"_Ab", "_Ba", "Ab"}},
      {"underscore of its own", {"Save_As"}, {"_Save__As"}},
      {"empty", {""}, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mnemonic_titles(c.titles), c.expected) << c.name;
  }
}

}  // namespace
