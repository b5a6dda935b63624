// What each custom item of the menu bar does when it is chosen, and the per-window zoom steps.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace desktop_menu {

// The publisher's public issue tracker, opened by "Report a Problem…".
inline constexpr std::string_view k_issue_tracker = "https://github.com/veltrano/halvix-desktop/issues";

inline constexpr std::string_view k_action_failed_title = "Desktop action unavailable";
inline constexpr std::string_view k_action_failed_text = "The current window could not complete this action.";
inline constexpr std::string_view k_browser_failed_title = "Could not open browser";

// Zoom steps run from k_min_zoom_step (50 %) to k_max_zoom_step (200 %); step 0 is 100 %.
inline constexpr std::int32_t k_min_zoom_step = -5;
inline constexpr std::int32_t k_max_zoom_step = 10;

// The web view's zoom factor for a step: step / 10 + 1.
[[nodiscard]] double zoom_factor(std::int32_t step);

// "Visit <tracker address without its scheme> in your browser."
[[nodiscard]] std::string browser_failed_text(std::string_view address);

// Unmaximizes the window when `maximized`, else maximizes it.
[[nodiscard]] std::expected<void, std::string> toggle_maximized(shell::Window& window, bool maximized);
// Sets the window's full-screen state to the opposite of `fullscreen`.
[[nodiscard]] std::expected<void, std::string> toggle_fullscreen(shell::Window& window, bool fullscreen);

// Carries out the custom menu item with this id (compared byte for byte). Reports nothing to the caller:
// a window action that fails is reported in the launcher page. Main thread.
void on_action(shell::App& app, std::string_view id);

}  // namespace desktop_menu
