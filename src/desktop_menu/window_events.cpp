#include "desktop_menu/window_events.h"

#include <memory>

#include "desktop_menu/menu.h"
#include "desktop_menu/menu_state.h"

namespace desktop_menu {

bool is_institution_label(std::string_view label) { return label.starts_with(k_institution_prefix); }

shell::WindowPtr focused(const shell::App& app) {
  for (const auto& window : app.windows()) {
    if (!window) continue;
    auto answer = window->is_focused();
    if (answer && *answer) return window;
  }
  return nullptr;
}

void window_event(const shell::WindowPtr& window, const shell::WindowEvent& event) {
  if (!window) return;
  shell::App* app = window->application();
  if (app == nullptr) return;

  bool enabled = false;
  switch (event.kind) {
    case shell::WindowEventKind::destroyed:
      if (auto state = app->state<MenuState>()) {
        // A poisoned lock keeps the entry; the event is otherwise handled as usual.
        (void)state->with_zoom_levels([&](ZoomLevels& levels) {
          if (auto it = levels.find(window->label()); it != levels.end()) levels.erase(it);
        });
      }
      [[fallthrough]];
    case shell::WindowEventKind::unfocused: {
      // The window that is losing focus, or going away, may still report focus for a moment: it is never
      // the reason for the items to be enabled, and when it is the first to answer no other is asked.
      auto now = focused(*app);
      enabled = now && now->label() != window->label() && is_institution_label(now->label());
      break;
    }
    case shell::WindowEventKind::focused:
      // A window that gains focus decides alone, by its own label.
      enabled = is_institution_label(window->label());
      break;
    default:
      return;
  }

  auto items = app->state<ContextItems>();
  if (!items) return;
  // Nothing could report a failure to change an item; the other item is still set.
  if (items->print_item) (void)items->print_item->set_enabled(enabled);
  if (items->disconnect_item) (void)items->disconnect_item->set_enabled(enabled);
}

}  // namespace desktop_menu
