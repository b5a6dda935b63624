#include "desktop_menu/actions.h"

#include <algorithm>
#include <memory>

#include "desktop_menu/help.h"
#include "desktop_menu/menu.h"
#include "desktop_menu/menu_state.h"
#include "desktop_menu/updates.h"
#include "desktop_menu/window_events.h"

namespace desktop_menu {
namespace {

void report_window_failure(shell::App& app) {
  message(app, std::string(k_action_failed_title), std::string(k_action_failed_text));
}

void report_problem(shell::App& app) {
  // The browser is started and left alone: only a failure to start it is worth telling the user about.
  if (!app.open_in_browser(std::string(k_issue_tracker))) {
    message(app, std::string(k_browser_failed_title), browser_failed_text(k_issue_tracker));
  }
}

// Applies the new step under the zoom lock; the failure message, if any, is queued only after the lock is
// released, so the zoom and queue locks are never held together.
void zoom(shell::App& app, shell::Window& window, std::string_view id) {
  auto state = app.state<MenuState>();
  if (!state) return;
  bool failed = false;
  auto done = state->with_zoom_levels([&](ZoomLevels& levels) {
    auto entry = levels.try_emplace(window.label(), 0).first;
    std::int32_t step = entry->second;
    if (id == k_zoom_in) {
      step = std::min(step + 1, k_max_zoom_step);
    } else if (id == k_zoom_out) {
      step = std::max(step - 1, k_min_zoom_step);
    } else {
      step = 0;
    }
    // The factor is applied even when the step is already at its limit.
    if (window.set_zoom(zoom_factor(step))) {
      entry->second = step;
    } else {
      failed = true;
    }
  });
  // A poisoned lock makes zooming do nothing, without a message.
  if (done && failed) report_window_failure(app);
}

// The actions on the focused window; false when one of the window's operations failed.
bool window_action(shell::Window& window, std::string_view id) {
  if (id == k_close) return window.close().has_value();
  if (id == k_print || id == k_disconnect) {
    if (!is_institution_label(window.label())) return true;
    // Disconnecting only closes the window: the profile and the institution's browser data stay.
    return (id == k_print ? window.print() : window.close()).has_value();
  }
  if (id == k_reload) return window.reload().has_value();
  if (id == k_minimize) return window.minimize().has_value();
  if (id == k_maximize) {
    auto maximized = window.is_maximized();
    return maximized && toggle_maximized(window, *maximized);
  }
  if (id == k_fullscreen) {
    auto fullscreen = window.is_fullscreen();
    return fullscreen && toggle_fullscreen(window, *fullscreen);
  }
  return true;
}

}  // namespace

double zoom_factor(std::int32_t step) { return static_cast<double>(step) / 10.0 + 1.0; }

std::string browser_failed_text(std::string_view address) {
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  return "Visit " + std::string(address) + " in your browser.";
}

std::expected<void, std::string> toggle_maximized(shell::Window& window, bool maximized) {
  return maximized ? window.unmaximize() : window.maximize();
}

std::expected<void, std::string> toggle_fullscreen(shell::Window& window, bool fullscreen) {
  return window.set_fullscreen(!fullscreen);
}

void on_action(shell::App& app, std::string_view id) {
  // Items that need no window.
  if (id == k_add) return request(app, LauncherAction::Add{});
  if (id == k_switch) return request(app, LauncherAction::Switch{});
  if (id == k_manage) return request(app, LauncherAction::Manage{});
  if (id == k_quit) return app.exit(0);
  if (id == k_docs) return open_help(app);
  if (id == k_report) return report_problem(app);
  if (id == k_updates) return check_updates(app, CheckMode::interactive);
  if (id == k_show_institutions) {
    (void)bring_up_launcher(app);
    return;
  }

  // Everything else acts on the focused window; with none, nothing happens, whatever the id.
  auto window = focused(app);
  if (!window) return;
  if (id == k_zoom_in || id == k_zoom_out || id == k_zoom_reset) return zoom(app, *window, id);
  if (!window_action(*window, id)) report_window_failure(app);
}

}  // namespace desktop_menu
