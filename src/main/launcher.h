// The launcher window, the program's home, and desktop notifications.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.h"

inline constexpr std::string_view k_launcher_label = "launcher";
inline constexpr std::string_view k_launcher_page = "/index.html";
inline constexpr std::string_view k_launcher_title = "Halvix Desktop";
inline constexpr shell::Size k_launcher_size{1080, 748};
inline constexpr shell::Size k_launcher_min_size{680, 520};

// Brings up the launcher window: builds it when there is none, otherwise unminimizes, shows and focuses
// it, in that order, stopping at the first operation that fails. The page is never reloaded. Callable from
// any thread.
[[nodiscard]] std::expected<shell::WindowPtr, std::string> launcher(shell::App& app);

// Keeps the launcher on the application's own pages: only the asset origin's scheme and host are allowed,
// whatever the port, path, query or fragment.
[[nodiscard]] shell::NavigationDecision launcher_navigation_filter(const std::string& url);

// The launcher page opens no window.
[[nodiscard]] shell::NewWindowResponse launcher_new_window_handler(const std::string& url,
                                                                   const shell::WindowFeatures& features);

// Shows a desktop notification with this title and body. Nothing could report a failure to show it, so a
// failure is dropped. Callable from any thread.
void notify(shell::App& app, const std::string& title, const std::string& body);
