// The window-event listener that keeps "Print / Save as PDF…" and "Disconnect This Window" enabled exactly
// while an institution window has focus, and forgets a destroyed window's zoom step.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace desktop_menu {

inline constexpr std::string_view k_institution_prefix = "institution-";

// Whether the label names an institution window: a byte comparison of its first 12 bytes with
// "institution-", case-sensitive.
[[nodiscard]] bool is_institution_label(std::string_view label);

// The first open window, in the shell's order, that reports focus; null when none does. A window whose
// focus query fails counts as not focused. Main thread.
[[nodiscard]] shell::WindowPtr focused(const shell::App& app);

// The listener for every event of every window; only focus changes and destruction matter. Main thread.
void window_event(const shell::WindowPtr& window, const shell::WindowEvent& event);

}  // namespace desktop_menu
