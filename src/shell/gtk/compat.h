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

// In GTK 4.8 a menu's items sit in a scrolled window that may itself take the keyboard: where Down or Up
// finds no further item to move to (a menu with a single item that can be chosen), the keyboard lands on
// that scrolled window, where Return does nothing and no item shows as chosen. Only the items take it.
inline void keep_menu_keyboard_on_items(GtkWidget* widget) {
  if (GTK_IS_SCROLLED_WINDOW(widget)) gtk_widget_set_focusable(widget, FALSE);
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
    keep_menu_keyboard_on_items(child);
  }
}

// GTK 4.8 tells a screen reader the type name ("GtkScrollbar", "GtkPopoverContent") of a part that has no
// name of its own, and the parts it builds inside a menu or a dialog have none: the menu itself and its
// content box, the pages of a stack, the scroll bars (with the range inside each), the text views of a
// dialog's pages and its logo. Each gets a name that says what it is to a person: `name` (the menu's
// title, the program's name) for the menu, its content and the logo; a page's title, else `name`, for the
// page and the text in it; the direction for a scroll bar. Run again, it names what was built since.
inline void name_unnamed_parts(GtkWidget* widget, const char* name) {
  const char* label = nullptr;
  if (GTK_IS_SCROLLBAR(widget) || (GTK_IS_RANGE(widget) && GTK_IS_SCROLLBAR(gtk_widget_get_parent(widget)))) {
    GtkWidget* bar = GTK_IS_SCROLLBAR(widget) ? widget : gtk_widget_get_parent(widget);
    label = gtk_orientable_get_orientation(GTK_ORIENTABLE(bar)) == GTK_ORIENTATION_VERTICAL ? "Vertical scrolling"
                                                                                            : "Horizontal scrolling";
  } else if (GTK_IS_POPOVER(widget) || GTK_IS_TEXT_VIEW(widget) || GTK_IS_IMAGE(widget) ||
             g_strcmp0(G_OBJECT_TYPE_NAME(widget), "GtkPopoverContent") == 0) {
    label = name;
  }
  if (label != nullptr) gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
  GtkWidget* parent = gtk_widget_get_parent(widget);
  if (parent != nullptr && GTK_IS_STACK(parent)) {
    if (GtkStackPage* page = gtk_stack_get_page(GTK_STACK(parent), widget)) {
      const char* title = gtk_stack_page_get_title(page);
      if (title != nullptr && *title != '\0') name = title;
      gtk_accessible_update_property(GTK_ACCESSIBLE(page), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
    }
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
    name_unnamed_parts(child, name);
  }
}

}  // namespace shell::gtk::compat
