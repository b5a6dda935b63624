// The application's native menu bar: seven submenus of custom items (whose ids reach
// desktop_menu::on_action) and the platform's standard items, installed once at set-up and shared by every
// window. Afterwards only the enabled state of "Print / Save as PDF…" and "Disconnect This Window" changes,
// through the handles kept in ContextItems.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace desktop_menu {

// The ids of the custom items: the contract between the menu bar and on_action.
inline constexpr std::string_view k_quit = "quit";
inline constexpr std::string_view k_print = "print";
inline constexpr std::string_view k_close = "close";
inline constexpr std::string_view k_add = "add";
inline constexpr std::string_view k_switch = "switch";
inline constexpr std::string_view k_manage = "manage";
inline constexpr std::string_view k_disconnect = "disconnect";
inline constexpr std::string_view k_reload = "reload";
inline constexpr std::string_view k_zoom_in = "zoom-in";
inline constexpr std::string_view k_zoom_out = "zoom-out";
inline constexpr std::string_view k_zoom_reset = "zoom-reset";
inline constexpr std::string_view k_fullscreen = "fullscreen";
inline constexpr std::string_view k_minimize = "minimize";
inline constexpr std::string_view k_maximize = "maximize";
inline constexpr std::string_view k_show_institutions = "show-institutions";
inline constexpr std::string_view k_docs = "docs";
inline constexpr std::string_view k_report = "report";
inline constexpr std::string_view k_updates = "updates";

// Submenu titles; the Window and Help submenus are also registered as the application's Windows and Help
// menus.
inline constexpr std::string_view k_app_menu_title = "Halvix Desktop";
inline constexpr std::string_view k_window_menu_title = "Window";
inline constexpr std::string_view k_help_menu_title = "Help";

inline constexpr std::string_view k_about_name = "Halvix Desktop";
inline constexpr std::string_view k_about_comments = "One desktop workspace for your Halvix institutions.";

// The two items whose enabled state follows the focused window, as handles to the very items of the
// installed menu bar. Registered with the application's shared state by install; absent before that or
// when installing failed.
struct ContextItems {
  shell::MenuItemPtr print_item;
  shell::MenuItemPtr disconnect_item;
};

// The whole menu bar as plain data; `version` goes into the About item.
[[nodiscard]] shell::MenuBar menu_bar(std::string_view version);

// Builds the menu bar, installs it as the application menu, registers the Window and Help submenus and
// then ContextItems. Stops at the first failing step with the shell's error, unchanged. Main thread, once,
// during set-up.
[[nodiscard]] std::expected<void, std::string> install(shell::App& app);

}  // namespace desktop_menu
