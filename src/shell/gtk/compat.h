// Version shims for GTK 4 and WebKitGTK 6.0, each with the reason it exists. Keep workarounds here only.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace shell::gtk::compat {

// GTK 4 has no call that says whether a toplevel is minimized; the state lives on its GdkToplevel surface,
// which exists only once the window is realized (an unrealized window is not minimized).
inline bool window_is_minimized(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  if (surface == nullptr || !GDK_IS_TOPLEVEL(surface)) return false;
  return (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
}

// WebKitGTK 2.40 moved JavaScript evaluation to webkit_web_view_evaluate_javascript; the 6.0 API has only
// that call, with world name and source URI that may both be null.
inline void evaluate_script_ignoring_result(WebKitWebView* view, const char* script) {
  webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace shell::gtk::compat
