// The reference of the start-up benchmark: a bare GTK 4 window with one WebKitGTK 6.0 web view, nothing of
// the program around it. It shows the launcher page from the source tree as the program shows it with no
// institutions saved, and opens one more window, with a network session of its own as an institution
// window has, for every address read from its standard input (one per line).
//
//   bare_window [--never] LAUNCHER_PAGE_URI
//
// --never gives every web view the hardware acceleration policy NEVER; without it the engine's default
// stays.
#include <gio/gunixinputstream.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* k_title = "Bare WebKitGTK";
// The inner sizes of the program's launcher and institution windows.
constexpr int k_launcher_width = 1080, k_launcher_height = 748;
constexpr int k_institution_width = 1240, k_institution_height = 820;

// The program's bridge answers the launcher page's commands; this stand-in answers them as the program
// does with no institution saved, so the page runs to the same drawn state.
constexpr const char* k_bridge_stand_in = R"JS(
window.__HALVIX__ = {
  invoke: async (command) => (command === "list" ? {institutions: [], last: null} : null),
  listen: async () => {},
};
)JS";

bool g_never = false;
int g_windows = 0;

WebKitWebView* web_view(WebKitNetworkSession* session, WebKitUserContentManager* scripts) {
  WebKitSettings* settings = webkit_settings_new();
  if (g_never) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session, "settings", settings,
                                            "user-content-manager", scripts, nullptr));
  g_object_unref(settings);
  return view;
}

void open_window(GtkApplication* app, WebKitWebView* view, const char* title, int width, int height, const char* uri) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, uri);
  gtk_window_present(GTK_WINDOW(window));
}

void read_address(GDataInputStream* input, GtkApplication* app);

void address_read(GObject* source, GAsyncResult* result, gpointer app) {
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (line == nullptr) return;  // the benchmark closed its end
  // A store of its own under the data folder, as the program gives each institution.
  const std::string name = "bare-session-" + std::to_string(++g_windows);
  char* data = g_build_filename(g_get_user_data_dir(), name.c_str(), nullptr);
  char* cache = g_build_filename(g_get_user_cache_dir(), name.c_str(), nullptr);
  WebKitNetworkSession* session = webkit_network_session_new(data, cache);
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  open_window(GTK_APPLICATION(app), web_view(session, scripts), name.c_str(), k_institution_width, k_institution_height,
              line);
  g_object_unref(scripts);
  g_object_unref(session);
  g_free(cache);
  g_free(data);
  g_free(line);
  read_address(G_DATA_INPUT_STREAM(source), GTK_APPLICATION(app));
}

void read_address(GDataInputStream* input, GtkApplication* app) {
  g_data_input_stream_read_line_async(input, G_PRIORITY_DEFAULT, nullptr, &address_read, app);
}

void activate(GtkApplication* app, gpointer page) {
  WebKitUserContentManager* scripts = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(k_bridge_stand_in, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(scripts, script);
  webkit_user_script_unref(script);
  WebKitNetworkSession* session = webkit_network_session_get_default();
  open_window(app, web_view(session, scripts), k_title, k_launcher_width, k_launcher_height,
              static_cast<const char*>(page));
  g_object_unref(scripts);
  GInputStream* stdin_stream = g_unix_input_stream_new(0, FALSE);
  read_address(g_data_input_stream_new(stdin_stream), app);  // lives as long as the process
  g_object_unref(stdin_stream);
}

}  // namespace

int main(int argc, char** argv) {
  const char* page = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--never") == 0) {
      g_never = true;
    } else {
      page = argv[i];
    }
  }
  if (page == nullptr) {
    std::fprintf(stderr, "usage: bare_window [--never] LAUNCHER_PAGE_URI\n");
    return 2;
  }
  GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(&activate), const_cast<char*>(page));
  char* arguments[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, arguments);
  g_object_unref(app);
  return status;
}
