// The native menu bar of the GTK shell: the program's MenuBar becomes a GMenu installed with
// gtk_application_set_menubar, which every GtkApplicationWindow shows above its web view, and each custom
// item becomes a GSimpleAction of the application ("app.menu.<id>") whose activation reaches the
// menu-event listeners with the item's id.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/gtk/g_ptr.h"
#include "shell/shell.h"

namespace shell::gtk {

class GtkApp;

// The prefix of the custom items' action names in the application's action group.
inline constexpr std::string_view k_menu_action_prefix = "menu.";

// The menu service's accelerator text ("CmdOrCtrl+Shift+N") in GTK's form ("<Primary><Shift>n"). Fails
// with a message for an unknown modifier, a missing or unknown key, or a key named twice.
[[nodiscard]] std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator);

// The action that a custom item's id names ("menu.<id>"), or a failure when the id cannot name one.
[[nodiscard]] std::expected<std::string, std::string> menu_action_name(std::string_view id);

// The titles with a mnemonic each ("_File"), distinct where the letters allow: one-word titles keep their
// initial, the others take a free initial of one of their words, else any free letter.
[[nodiscard]] std::vector<std::string> mnemonic_titles(const std::vector<std::string>& titles);

// The menu bar that `window` shows (GTK's popover menu bar among its descendants), or null.
[[nodiscard]] GtkWidget* menu_bar_of(GtkWindow* window);

// The menus (popovers) of the bar that `window` shows; none before the window has built its bar.
[[nodiscard]] std::vector<GtkPopover*> menus_of(GtkWindow* window);

// Whether one of the menus of the bar that `window` shows is open.
[[nodiscard]] bool menu_open_in(GtkWindow* window);

class GtkMenuService {
 public:
  explicit GtkMenuService(GtkApp& app);
  GtkMenuService(const GtkMenuService&) = delete;
  GtkMenuService& operator=(const GtkMenuService&) = delete;
  ~GtkMenuService();

  // Main thread only. The bar is checked as a whole first, so a bar that cannot be shown leaves the one
  // installed before untouched.
  [[nodiscard]] std::expected<void, std::string> install(const MenuBar& bar);
  [[nodiscard]] std::expected<void, std::string> set_windows_menu(std::string_view title);
  [[nodiscard]] std::expected<void, std::string> set_help_menu(std::string_view title);
  [[nodiscard]] std::expected<MenuItemPtr, std::string> item(std::string_view id) const;

  // The height of the menu bar that windows show above their web view (0 before the first install), so
  // that a window can be sized for the web view the program asked for. Main thread.
  [[nodiscard]] int bar_height();

  // Gives the titles of the window's menu bar their mnemonics (Alt and the letter opens the submenu), and
  // the bar a name for screen readers; once its menus close, and whenever else the keyboard lands on a
  // title with no menu open, the keyboard goes back to the window's content. The menu model keeps its
  // titles. Main thread, once the window shows the bar.
  void add_mnemonics(GtkWindow* window) const;

  // Binds the keys of the edit items that the web view does not turn into editing commands itself (undo,
  // redo) so that they reach the page first and run the command only when the page leaves them unhandled.
  // Main thread, once per window.
  void add_edit_keys(GtkWindow* window) const;

  // The installed bar's model (null before the first install).
  [[nodiscard]] GMenuModel* model() const { return m_bar ? G_MENU_MODEL(m_bar.get()) : nullptr; }

 private:
  void add_standard_actions();
  void label_bar(GtkWindow* window) const;
  void remove_custom_actions();

  GtkApp& m_app;
  g_ptr<GMenu> m_bar;
  std::map<std::string, g_ptr<GSimpleAction>, std::less<>> m_actions;  // custom items by id
  std::vector<std::string> m_titles;
  std::optional<AboutMetadata> m_about;
  std::optional<std::string> m_windows_menu;
  std::optional<std::string> m_help_menu;
  bool m_standard_actions = false;
  std::optional<int> m_bar_height;  // measured once per installed bar
  GtkWindow* m_about_dialog = nullptr;  // the open About dialog, cleared by a weak pointer
};

}  // namespace shell::gtk
