// The help window: the embedded page "help.html" with the built-in article put into it by an
// initialization script, so the help works without a network. The window stays on its one page and
// opens no other window.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"

namespace desktop_menu {

inline constexpr std::string_view k_help_label = "desktop-help";
inline constexpr std::string_view k_help_page = "/help.html";
inline constexpr std::string_view k_help_title = "Halvix Desktop Help";
inline constexpr shell::Size k_help_size{850, 735};
inline constexpr shell::Size k_help_min_size{480, 420};

inline constexpr std::string_view k_help_failed_title = "Could not open help";
inline constexpr std::string_view k_help_failed_text = "Try opening Desktop Documentation again from the Help menu.";

// The built-in article: an HTML fragment for the page's element with id "help-article".
extern const std::string_view help_article_html;

// The help window's initialization script: once the document has been parsed, it puts the article
// into the element with id "help-article", when the page has one.
[[nodiscard]] std::string help_injection_script();

// Opens the help window, or brings the open one back (unminimize, show, focus) without reloading it. A
// failure is reported in the launcher page as "Could not open help". Runs on the main thread.
void open_help(shell::App& app);

// Allows only the help page itself ("/help.html" at the application's asset origin, any query or
// fragment); every other navigation is refused without a word.
[[nodiscard]] shell::NavigationDecision help_navigation_filter(const std::string& url);

// The help page opens no window.
[[nodiscard]] shell::NewWindowResponse help_new_window_handler(const std::string& url,
                                                               const shell::WindowFeatures& features);

}  // namespace desktop_menu
