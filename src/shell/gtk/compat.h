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

// WebKitGTK 6.0 (seen with 2.50) keeps a GtkTextView of its own inside the web view, zero-size and never
// shown, to translate key bindings; GTK 4 counts it as focusable. When Tab leaves the page's last control,
// WebKit hands the focus to the window, which gives it to that widget, and there it stays: keys go
// nowhere and the page never gets it back. Without it the window has nothing else to give the focus to,
// so it comes back to the web view, which puts it on the page's first (or, going back, last) control.
inline void keep_focus_off_hidden_children(WebKitWebView* view) {
  for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(view)); child != nullptr;
       child = gtk_widget_get_next_sibling(child)) {
    gtk_widget_set_can_focus(child, FALSE);
  }
}

}  // namespace shell::gtk::compat
