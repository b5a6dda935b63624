// The test probe of the end-to-end host: a Unix socket through which a test lists the windows, runs script
// in a window's page (awaiting its promise), builds an extra window, closes one and ends a window's web
// process. It is compiled only into halvix-desktop-e2e; the product carries no probe.
//
// Protocol: one JSON object per line in each direction. Requests are answered in order, one at a time per
// connection: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
#include "probe.h"

#include <gio/gunixsocketaddress.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "main/startup.h"
#include "shell/gtk/compat.h"
#include "shell/gtk/g_ptr.h"
#include "shell/gtk/gtk_menu.h"
#include "shell/gtk/gtk_window.h"

namespace e2e {
namespace {

using shell::Json;
using shell::gtk::g_ptr;

struct Connection {
  shell::gtk::GtkApp* app;
  g_ptr<GSocketConnection> socket;
  g_ptr<GDataInputStream> input;
};

void read_next(const std::shared_ptr<Connection>& connection);

void send(const std::shared_ptr<Connection>& connection, const Json& answer) {
  std::string line = answer.dump(-1, ' ', true, Json::error_handler_t::replace) + "\n";
  GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection->socket.get()));
  g_output_stream_write_all(output, line.data(), line.size(), nullptr, nullptr, nullptr);
  read_next(connection);
}

Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json failed(std::string message) { return Json{{"ok", false}, {"error", std::move(message)}}; }

// The text of a menu item that has the keyboard (a model button of an open menu), or null.
Json menu_item_text(GtkWidget* focus) {
  if (gtk_widget_get_ancestor(focus, GTK_TYPE_POPOVER_MENU) == nullptr ||
      g_object_class_find_property(G_OBJECT_GET_CLASS(focus), "text") == nullptr) {
    return nullptr;
  }
  char* text = nullptr;
  g_object_get(focus, "text", &text, nullptr);
  Json out = text != nullptr ? Json(text) : Json();
  g_free(text);
  return out;
}

// Where the window's keyboard focus is: the focused widget's type, whether it is the web view itself,
// whether the user can see it (mapped and of some size), and the menu item it is, if it is one.
Json keyboard_focus(GtkWindow* window, GtkWidget* view) {
  GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
  if (focus == nullptr) return nullptr;
  return {{"type", G_OBJECT_TYPE_NAME(focus)},
          {"web_view", focus == view},
          {"seen", gtk_widget_get_mapped(focus) && gtk_widget_get_width(focus) > 0 && gtk_widget_get_height(focus) > 0},
          {"menu_item", menu_item_text(focus)}};
}

// The text of the menu bar title whose menu is open in the window, or null.
Json open_menu(GtkWindow* window) {
  GtkWidget* bar = shell::gtk::menu_bar_of(window);
  if (bar == nullptr) return nullptr;
  for (GtkWidget* item = gtk_widget_get_first_child(bar); item != nullptr; item = gtk_widget_get_next_sibling(item)) {
    for (GtkWidget* part = gtk_widget_get_first_child(item); part != nullptr; part = gtk_widget_get_next_sibling(part)) {
      if (!GTK_IS_POPOVER(part) || !gtk_widget_get_mapped(part)) continue;
      for (GtkWidget* label = gtk_widget_get_first_child(item); label != nullptr; label = gtk_widget_get_next_sibling(label)) {
        if (GTK_IS_LABEL(label)) return gtk_label_get_text(GTK_LABEL(label));
      }
    }
  }
  return nullptr;
}

// Whether a popover of the web engine's own (a form field's check bubble, a drop-down's list) shows over
// the web view `widget` or a part below it.
bool popover_shown(GtkWidget* widget) {
  if (GTK_IS_POPOVER(widget) && gtk_widget_get_mapped(widget)) return true;
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
    if (popover_shown(child)) return true;
  }
  return false;
}

// The texts of the labels in `widget` and below it that have a selection.
void selected_labels(GtkWidget* widget, Json& texts) {
  int start = 0, end = 0;
  if (GTK_IS_LABEL(widget) && gtk_label_get_selection_bounds(GTK_LABEL(widget), &start, &end)) {
    texts.push_back(gtk_label_get_text(GTK_LABEL(widget)));
  }
  for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
    selected_labels(child, texts);
  }
}

Json window_list(shell::gtk::GtkApp& app) {
  Json list = Json::array();
  for (const auto& handle : app.windows()) {
    auto window = app.shell_window(handle->label());
    if (!window || !window->alive()) continue;
    WebKitWebView* view = window->web_view();
    const char* uri = webkit_web_view_get_uri(view);
    const char* title = gtk_window_get_title(window->gtk_window());
    list.push_back({{"label", window->label()},
                    {"title", title != nullptr ? title : ""},
                    {"url", uri != nullptr ? uri : ""},
                    {"width", gtk_widget_get_width(GTK_WIDGET(view))},
                    {"height", gtk_widget_get_height(GTK_WIDGET(view))},
                    {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window->gtk_window())))},
                    {"loading", static_cast<bool>(webkit_web_view_is_loading(view))},
                    {"zoom", webkit_web_view_get_zoom_level(view)},
                    {"active", static_cast<bool>(gtk_window_is_active(window->gtk_window()))},
                    {"show_menubar", static_cast<bool>(gtk_application_window_get_show_menubar(
                                         GTK_APPLICATION_WINDOW(window->gtk_window())))},
                    {"fullscreen", static_cast<bool>(gtk_window_is_fullscreen(window->gtk_window()))},
                    {"minimized", shell::gtk::compat::window_is_minimized(window->gtk_window())},
                    {"focus", keyboard_focus(window->gtk_window(), GTK_WIDGET(view))},
                    // The web view's hardware acceleration policy, as its settings hold it.
                    {"acceleration", webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)) ==
                                             WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                         ? "never"
                                         : "always"},
                    {"open_menu", open_menu(window->gtk_window())},
                    {"page_popover", popover_shown(GTK_WIDGET(view))}});
  }
  return list;
}

struct Evaluation {
  std::shared_ptr<Connection> connection;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  try {
    shell::gtk::g_failure error;
    auto value = g_ptr<JSCValue>::adopt(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
    if (!value) {
      send(evaluation->connection, failed(error.message()));
      return;
    }
    if (jsc_value_is_undefined(value.get())) {
      send(evaluation->connection, ok(nullptr));
      return;
    }
    shell::gtk::g_text json(jsc_value_to_json(value.get(), 0));
    Json parsed = json ? Json::parse(json.get(), nullptr, false) : Json();
    send(evaluation->connection, parsed.is_discarded() ? failed("result is not JSON") : ok(parsed));
  } catch (...) {
    send(evaluation->connection, failed("probe failure"));
  }
}

void handle(const std::shared_ptr<Connection>& connection, const Json& request) {
  auto& app = *connection->app;
  std::string op = request.value("op", "");
  if (op == "windows") return send(connection, ok(window_list(app)));
  if (op == "eval") {
    auto window = app.shell_window(request.value("label", ""));
    if (!window || !window->alive()) return send(connection, failed("no such window"));
    std::string body = request.value("script", "");
    // The script is a function body, so it may `return await ...`; a rejected promise becomes the error.
    webkit_web_view_call_async_javascript_function(window->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr,
                                                   nullptr, &evaluated, new Evaluation{connection});
    return;
  }
  if (op == "build_window") {
    shell::WindowSpec spec;
    spec.label = request.value("label", "");
    spec.url = request.value("url", "");
    spec.title = request.value("title", "");
    spec.inner_size = shell::Size{640, 480};
    // "store": the 32 hexadecimal digits of a data store identifier.
    if (std::string store = request.value("store", ""); store.size() == 32) {
      std::array<std::uint8_t, 16> id{};
      for (std::size_t i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(std::stoi(store.substr(2 * i, 2), nullptr, 16));
      spec.data_store_id = id;
    }
    auto built = app.build_window(std::move(spec));
    return send(connection, built ? ok(true) : failed(built.error()));
  }
  if (op == "emit") {
    auto sent = app.emit_to(request.value("label", ""), request.value("event", ""), request.value("payload", Json()));
    return send(connection, sent ? ok(true) : failed(sent.error()));
  }
  if (op == "notify") {
    auto shown = app.show_notification(request.value("title", ""), request.value("body", ""));
    return send(connection, shown ? ok(true) : failed(shown.error()));
  }
  if (op == "menu") {
    // A menu selection exactly as the menu-event listener hands it over, by item id.
    forward_menu_event(app, shell::MenuEvent{request.value("id", "")});
    return send(connection, ok(true));
  }
  if (op == "launch_urls") {
    auto urls = app.launch_urls();
    if (!urls) return send(connection, failed(urls.error()));
    return send(connection, ok(*urls ? Json(**urls) : Json(nullptr)));
  }
  if (op == "actions") {
    // The application's actions, with whether each is enabled, and the installed menu bar's top titles.
    GActionGroup* group = G_ACTION_GROUP(app.native());
    Json actions = Json::object();
    gchar** names = g_action_group_list_actions(group);
    for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
      actions[*name] = static_cast<bool>(g_action_group_get_action_enabled(group, *name));
    }
    g_strfreev(names);
    Json titles = Json::array();
    if (GMenuModel* bar = gtk_application_get_menubar(app.native())) {
      for (int i = 0; i < g_menu_model_get_n_items(bar); ++i) {
        gchar* title = nullptr;
        if (g_menu_model_get_item_attribute(bar, i, G_MENU_ATTRIBUTE_LABEL, "s", &title)) titles.push_back(title);
        g_free(title);
      }
    }
    return send(connection, ok(Json{{"actions", actions}, {"menubar", titles}}));
  }
  if (op == "activate") {
    // Activates an application action exactly as choosing its menu item does ("menu.zoom-in").
    GActionGroup* group = G_ACTION_GROUP(app.native());
    std::string name = request.value("action", "");
    if (!g_action_group_has_action(group, name.c_str())) return send(connection, failed("no such action"));
    g_action_group_activate_action(group, name.c_str(), nullptr);
    return send(connection, ok(true));
  }
  if (op == "focus") {
    auto window = app.get_window(request.value("label", ""));
    if (!window) return send(connection, failed("no such window"));
    auto done = window->set_focus();
    return send(connection, done ? ok(true) : failed(done.error()));
  }
  if (op == "retitle") {
    // Gives the window another title, as a window whose title follows its page would get.
    auto window = app.shell_window(request.value("label", ""));
    if (!window || !window->alive()) return send(connection, failed("no such window"));
    gtk_window_set_title(window->gtk_window(), request.value("title", "").c_str());
    return send(connection, ok(true));
  }
  if (op == "terminate") {
    // Ends the window's web process the way a crash would, as far as the window can tell.
    auto window = app.shell_window(request.value("label", ""));
    if (!window || !window->alive()) return send(connection, failed("no such window"));
    webkit_web_view_terminate_web_process(window->web_view());
    return send(connection, ok(true));
  }
  if (op == "close" || op == "minimize") {
    auto window = app.get_window(request.value("label", ""));
    if (!window) return send(connection, failed("no such window"));
    auto done = op == "close" ? window->close() : window->minimize();
    return send(connection, done ? ok(true) : failed(done.error()));
  }
  if (op == "toplevels") {
    // Every toplevel of the process, the program's windows and GTK's own dialogs alike.
    Json list = Json::array();
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
      auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
      const char* title = gtk_window_get_title(window);
      Json selected = Json::array();
      selected_labels(GTK_WIDGET(window), selected);
      Json entry = {{"type", G_OBJECT_TYPE_NAME(window)},
                    {"title", title != nullptr ? title : ""},
                    {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)))},
                    {"active", static_cast<bool>(gtk_window_is_active(window))},
                    {"selected", selected}};
      if (GTK_IS_ABOUT_DIALOG(window)) {
        // The logo by its icon name, and whether the icon theme has a picture of that name.
        const char* logo = gtk_about_dialog_get_logo_icon_name(GTK_ABOUT_DIALOG(window));
        entry["logo"] = logo != nullptr ? Json(logo) : Json();
        entry["logo_found"] = logo != nullptr && gtk_icon_theme_has_icon(
            gtk_icon_theme_get_for_display(gtk_widget_get_display(GTK_WIDGET(window))), logo);
        const char* icon = gtk_window_get_default_icon_name();
        entry["window_icon"] = icon != nullptr ? Json(icon) : Json();
      }
      list.push_back(std::move(entry));
      g_object_unref(window);
    }
    return send(connection, ok(list));
  }
  send(connection, failed("unknown probe request"));
}

void line_read(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<std::shared_ptr<Connection>> holder(static_cast<std::shared_ptr<Connection>*>(data));
  gsize length = 0;
  shell::gtk::g_text line(g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr));
  if (!line) return;  // closed: the connection is released with the holder
  try {
    Json request = Json::parse(line.get(), nullptr, false);
    if (request.is_discarded()) return send(*holder, failed("request is not JSON"));
    handle(*holder, request);
  } catch (...) {
    send(*holder, failed("probe failure"));
  }
}

void read_next(const std::shared_ptr<Connection>& connection) {
  g_data_input_stream_read_line_async(connection->input.get(), G_PRIORITY_DEFAULT, nullptr, &line_read,
                                      new std::shared_ptr<Connection>(connection));
}

gboolean incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer app) noexcept {
  auto connection = std::make_shared<Connection>();
  connection->app = static_cast<shell::gtk::GtkApp*>(app);
  connection->socket = g_ptr<GSocketConnection>::ref(socket);
  connection->input = g_ptr<GDataInputStream>::adopt(
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket))));
  read_next(connection);
  return TRUE;
}

}  // namespace

void start_probe(shell::gtk::GtkApp& app) {
  const char* path = g_getenv("HALVIX_E2E_PROBE");
  if (path == nullptr) return;
  static GSocketService* service = nullptr;  // lives as long as the process
  if (service != nullptr) return;
  service = g_socket_service_new();
  auto address = g_ptr<GSocketAddress>::adopt(g_unix_socket_address_new(path));
  shell::gtk::g_failure error;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address.get(), G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, error.out())) {
    g_printerr("probe: %s\n", error.message());
    return;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(&incoming), &app);
  g_socket_service_start(service);
}

}  // namespace e2e
