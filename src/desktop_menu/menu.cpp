/*
 * Builds the application's menu bar as plain data and installs it through the shell. menu_bar
 * assembles seven submenus from three helpers: item for custom entries whose ids are the constants
 * of menu.h, standard for platform-role entries, and make_separator. install hands that bar to the
 * shell, then registers the Window and Help submenus by the same title constants. Last, it looks
 * up the print and disconnect items by id and registers both handles as ContextItems. Each step
 * runs only when the step before it succeeded.
 */
#include "desktop_menu/menu.h"

#include <memory>
#include <optional>
#include <utility>

namespace desktop_menu {
namespace {

using shell::MenuEntry;
using shell::MenuItemSpec;
using shell::StandardMenuItemSpec;
using shell::StandardMenuRole;

// Custom entry: the id is what the shell later reports for this item, and `enabled` is false only
// for Print and Disconnect, which start off until a window enables them.
MenuEntry item(std::string_view id, std::string_view label, std::optional<std::string_view> accelerator,
               bool enabled = true) {
  MenuItemSpec spec;
  spec.id = std::string(id);
  spec.label = std::string(label);
  spec.enabled = enabled;
  // With k_none the accelerator field keeps whatever MenuItemSpec default-constructs it to, so the
  // item has no key binding of its own.
  if (accelerator) spec.accelerator = std::string(*accelerator);
  return spec;
}

// Standard items other than About carry nothing of the program's: the platform's label, action and key
// binding apply.
MenuEntry standard(StandardMenuRole role) { return StandardMenuItemSpec{role, std::nullopt, std::nullopt}; }

// Each separator is an entry of its own.
MenuEntry make_separator() { return shell::MenuSeparator{}; }

// Names the empty accelerator so that calls such as item(k_manage, …, k_none) read as "no
// shortcut"; it converts to std::optional<std::string_view>.
constexpr auto k_none = std::nullopt;

}  // namespace

shell::MenuBar menu_bar(std::string_view version) {
  shell::AboutMetadata about;
  about.name = std::string(k_about_name);
  about.version = std::string(version);
  about.comments = std::string(k_about_comments);

  shell::MenuBar bar;
  // About is the only standard item given a label and metadata of the program's; the version
  // passed to menu_bar ends up here.
  bar.submenus.push_back({std::string(k_app_menu_title),
                          {
                              StandardMenuItemSpec{StandardMenuRole::about, "About Halvix Desktop", about},
                              make_separator(),
                              standard(StandardMenuRole::hide),
                              standard(StandardMenuRole::hide_others),
                              standard(StandardMenuRole::show_all),
                              make_separator(),
                              item(k_quit, "Quit Halvix Desktop", "CmdOrCtrl+Q"),
                          }});
  // Print starts disabled; only its ContextItems handle changes that afterwards.
  bar.submenus.push_back({"File",
                          {
                              item(k_print, "Print / Save as PDF\u2026", "CmdOrCtrl+P", false),
                              make_separator(),
                              item(k_close, "Close Window", "CmdOrCtrl+W"),
                          }});
  // Disconnect likewise starts disabled and is toggled through ContextItems.
  bar.submenus.push_back({"Institution",
                          {
                              item(k_add, "Add Institution\u2026", "CmdOrCtrl+Shift+N"),
                              item(k_switch, "Switch Institution\u2026", "CmdOrCtrl+Shift+I"),
                              item(k_manage, "Manage Institutions\u2026", k_none),
                              make_separator(),
                              item(k_disconnect, "Disconnect This Window", k_none, false),
                          }});
  bar.submenus.push_back({"Edit",
                          {
                              standard(StandardMenuRole::undo),
                              standard(StandardMenuRole::redo),
                              make_separator(),
                              standard(StandardMenuRole::cut),
                              standard(StandardMenuRole::copy),
                              standard(StandardMenuRole::paste),
                              standard(StandardMenuRole::select_all),
                          }});
  bar.submenus.push_back({"View",
                          {
                              item(k_reload, "Reload", "CmdOrCtrl+R"),
                              make_separator(),
                              // The equals key, not a plus key: zooming in needs no Shift.
                              item(k_zoom_in, "Zoom In", "CmdOrCtrl+="),
                              item(k_zoom_out, "Zoom Out", "CmdOrCtrl+-"),
                              item(k_zoom_reset, "Actual Size", "CmdOrCtrl+0"),
                              make_separator(),
                              item(k_fullscreen, "Toggle Full Screen", "Ctrl+Cmd+F"),
                          }});
  // The title must equal the one install passes to set_windows_menu, which is why both use
  // k_window_menu_title.
  bar.submenus.push_back({std::string(k_window_menu_title),
                          {
                              item(k_minimize, "Minimize", "CmdOrCtrl+M"),
                              item(k_maximize, "Maximize / Restore", k_none),
                              make_separator(),
                              item(k_show_institutions, "Show Institution Directory", k_none),
                              standard(StandardMenuRole::bring_all_to_front),
                          }});
  // Same pairing with set_help_menu through k_help_menu_title.
  bar.submenus.push_back({std::string(k_help_menu_title),
                          {
                              item(k_docs, "Desktop Documentation", k_none),
                              item(k_report, "Report a Problem\u2026", k_none),
                              make_separator(),
                              item(k_updates, "Check for Updates\u2026", k_none),
                          }});
  return bar;
}

std::expected<void, std::string> install(shell::App& app) {
  // The model is plain data and cannot fail to build; the shell checks it as a whole when installing it,
  // so a bar it cannot show is refused before it replaces anything.
  if (auto installed = app.install_menu(menu_bar(app.version())); !installed) return installed;
  // Registration follows install_menu, so the submenus named here belong to the bar just
  // installed.
  if (auto registered = app.set_windows_menu(k_window_menu_title); !registered) return registered;
  if (auto registered = app.set_help_menu(k_help_menu_title); !registered) return registered;
  // The handles are looked up after installation so that they refer to items of the installed bar,
  // not to the plain data built above.
  auto print = app.menu_item(k_print);
  if (!print) return std::unexpected(print.error());
  auto disconnect = app.menu_item(k_disconnect);
  if (!disconnect) return std::unexpected(disconnect.error());
  // ContextItems is registered only when both lookups succeeded, so code that finds it can rely on
  // both handles being present.
  app.manage(std::make_shared<ContextItems>(ContextItems{std::move(*print), std::move(*disconnect)}));
  return {};
}

}  // namespace desktop_menu
