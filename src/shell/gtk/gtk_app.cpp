#include "shell/gtk/gtk_app.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>

#include "shell/gtk/download_staging.h"
#include "shell/gtk/gl_renderer.h"
#include "shell/gtk/gtk_bridge.h"
#include "shell/gtk/gtk_notifications.h"
#include "shell/gtk/gtk_window.h"
#include "shell/gtk/store_folders.h"

namespace shell::gtk {
namespace {

constexpr std::string_view k_no_display = "cannot open display";
constexpr std::string_view k_no_window = "no window is labelled ";
constexpr std::string_view k_label_taken = "a window labelled \"";
constexpr std::string_view k_no_notifications = "the notification service was not added";
constexpr std::string_view k_assets_refused = "the application's pages are served only to its own windows";

std::string hex(const std::array<std::uint8_t, 16>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0xF];
  }
  return out;
}

// The file of a persistent store's cookies, inside its data folder.
constexpr std::string_view k_cookie_file = "cookies.sqlite";
// The folder, in the application's data and cache folders, that holds one folder per data store.
constexpr std::string_view k_stores_folder = "web-data";

// Makes the folders of one store (`key`) under the application's folder `app_folder` (its data or its
// cache folder), each open to its owner only; the store's own folder stays open.
std::expected<OpenFile, std::string> store_folder(const std::filesystem::path& app_folder, const std::string& key) {
  const std::string names[] = {std::string(k_stores_folder), key};
  return owners_only_folder(app_folder, names);
}

bool is_link(const std::string& uri) {
  // g_uri_peek_scheme lowercases the scheme, so "HALVIX:" counts too; the link rule itself decides the rest.
  const char* scheme = g_uri_peek_scheme(uri.c_str());  // interned: not freed
  return scheme != nullptr && k_link_scheme == scheme;
}

class GtkApplicationBuilder final : public ApplicationBuilder {
 public:
  GtkApplicationBuilder(int argc, char** argv, ShellOptions options) : m_argc(argc), m_argv(argv) {
    m_setup.options = std::move(options);
  }

  void add_single_instance(SecondInstanceCallback callback) override { m_setup.single_instance = std::move(callback); }
  void add_desktop_links() override { m_setup.desktop_links = true; }
  void add_notifications() override { m_setup.notifications = true; }
  void add_updater() override { m_setup.updater = true; }
  void set_command_handler(CommandHandler handler) override { m_setup.command_handler = std::move(handler); }
  void set_setup_hook(SetupHook hook) override { m_setup.setup_hook = std::move(hook); }
  void add_window_event_listener(WindowEventListener listener) override {
    m_setup.window_listeners.push_back(std::move(listener));
  }
  void add_menu_event_listener(MenuEventListener listener) override {
    m_setup.menu_listeners.push_back(std::move(listener));
  }

  std::expected<int, std::string> run(AppContext context) override {
    // GApplication parses the command line itself (to hand links to the running copy); the program has no
    // options of its own, so the process's arguments are passed through unchanged.
    auto app = std::make_unique<GtkApp>(std::move(context), std::move(m_setup));
    return app->run(m_argc, m_argv);
  }

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override {
    return m_setup.state.emplace(type, std::move(value)).second;
  }

 private:
  int m_argc;
  char** m_argv;
  AppSetup m_setup;
};

}  // namespace

std::unique_ptr<ApplicationBuilder> make_application_builder(int argc, char** argv, ShellOptions options) {
  return std::make_unique<GtkApplicationBuilder>(argc, argv, std::move(options));
}

GtkApp::GtkApp(AppContext context, AppSetup setup)
    : m_context(std::move(context)),
      m_setup(std::move(setup)),
      m_assets(m_context),
      m_ipc(std::make_unique<IpcServer>(*this)),
      m_main_queue(std::make_shared<MainQueue>()),
      m_workers(std::make_unique<WorkerPool>(std::clamp(std::thread::hardware_concurrency(), 2U, 4U))),
      m_menu(std::make_unique<GtkMenuService>(*this)),
      m_state(std::move(m_setup.state)) {}

GtkApp::~GtkApp() {
  end_work();
  std::lock_guard lock(m_windows_mutex);
  m_windows.clear();
}

std::expected<int, std::string> GtkApp::run(int argc, char** argv) {
  std::string id = m_context.identifier.empty() ? std::string(k_app_id) : m_context.identifier;
  // GTK names every window's WM_CLASS (X11) and the app id of windows outside the application, such as
  // the About box (Wayland), after the program name. Named after the application id, which is also the
  // desktop entry's name, docks and task bars find the entry for each window instead of an unknown
  // program "halvix-desktop".
  g_set_prgname(id.c_str());
  if (!gtk_init_check()) {
    const char* display = g_getenv("WAYLAND_DISPLAY") ? g_getenv("WAYLAND_DISPLAY") : g_getenv("DISPLAY");
    return std::unexpected(std::string(k_no_display) + (display ? std::string(" ") + display : std::string()));
  }
  m_app = g_ptr<GtkApplication>::adopt(gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN));
  g_signal_connect(m_app.get(), "startup", G_CALLBACK(&GtkApp::on_startup), this);
  g_signal_connect(m_app.get(), "activate", G_CALLBACK(&GtkApp::on_activate), this);
  g_signal_connect(m_app.get(), "open", G_CALLBACK(&GtkApp::on_open), this);

  g_failure error;
  if (!g_application_register(G_APPLICATION(m_app.get()), nullptr, error.out())) {
    return std::unexpected(std::string(error.message()));
  }
  // The program has no options; GApplication would end a launch with an unknown option with an error of
  // its own, so only the arguments that can be links or files are passed on.
  std::vector<char*> arguments;
  for (int i = 0; i < argc; ++i) {
    if (i == 0 || (argv[i] != nullptr && argv[i][0] != '-')) arguments.push_back(argv[i]);
  }
  arguments.push_back(nullptr);
  int status = g_application_run(G_APPLICATION(m_app.get()), static_cast<int>(arguments.size() - 1), arguments.data());
  end_work();
  if (m_setup_failed) return 1;
  if (status != 0) return status;
  return m_exit_code.load();
}

void GtkApp::end_work() {
  // Work in flight is given up rather than waited for: a verification would otherwise keep the process
  // alive until its network time-out, long after the last window closed.
  m_ending.request_stop();
  // Workers waiting on the main thread are answered once the queue is closed, so they can finish.
  m_main_queue->close();
  m_workers->shutdown();
  // What the workers handed to the main thread while finishing (a page's reply holding its WebKit request)
  // is released here, on the main thread.
  m_main_queue->close();
  for (const auto& monitor : m_file_monitors) g_file_monitor_cancel(monitor.get());
  m_file_monitors.clear();
}

// ---------------------------------------------------------------------------------------------------------
// Launch, second launches and desktop links.

void GtkApp::on_startup(GApplication*, gpointer self) noexcept {
  auto* app = static_cast<GtkApp*>(self);
  try {
    // Before any window: every web view of the run composites the same way.
    app->m_composite_without_gl = composite_without_gl(display_gl_renderer(gdk_display_get_default()));
  } catch (...) {
    // The engine's default stays.
  }
  try {
    app->register_schemes();
    app->install_icon();
  } catch (...) {
    // Without the schemes no page can load; the set-up hook's window then shows an error page.
  }
  try {
    // A copy of the program started from another login of the same user holds the folders of its
    // downloads, which stay; the others are what downloads left when a copy ended in their middle.
    if (auto folder = app->download_dir()) remove_leftover_staging_folders(*folder);
  } catch (...) {
    // Left for the next start.
  }
}

void GtkApp::on_activate(GApplication*, gpointer self) noexcept {
  auto* app = static_cast<GtkApp*>(self);
  try {
    if (!app->m_launched) {
      app->launched({});
      return;
    }
    if (app->m_setup.single_instance) {
      // The callback runs on a worker, as the program expects, and may call back into the shell.
      auto callback = *app->m_setup.single_instance;
      app->spawn([app, callback] { callback(*app, {}, {}); });
    }
  } catch (...) {
    // A second launch that cannot be answered is ignored; the running copy goes on.
  }
}

void GtkApp::on_open(GApplication* application, GFile** files, gint count, const gchar*, gpointer self) noexcept {
  auto* app = static_cast<GtkApp*>(self);
  try {
    std::vector<std::string> links;
    for (gint i = 0; i < count; ++i) {
      g_text uri(g_file_get_uri(files[i]));
      if (uri && is_link(uri.get())) links.emplace_back(uri.get());
    }
    if (!app->m_launched) {
      app->launched(std::move(links));
      return;
    }
    // A later launch without any link is an ordinary second launch.
    if (links.empty() || !app->m_setup.desktop_links) {
      on_activate(application, self);
      return;
    }
    std::function<void(App&, std::vector<std::string>)> listener;
    {
      std::lock_guard lock(app->m_links_mutex);
      listener = app->m_url_listener;
    }
    if (listener) listener(*app, std::move(links));
  } catch (...) {
    // Links that cannot be handed over are dropped, as the link service reports nothing.
  }
}

void GtkApp::launched(std::vector<std::string> urls) {
  m_launched = true;
  {
    std::lock_guard lock(m_links_mutex);
    if (m_setup.desktop_links && !urls.empty()) m_launch_urls = std::move(urls);
  }
  std::expected<void, std::string> outcome;
  // The hold keeps the application alive while the hook runs, before any window exists.
  g_application_hold(G_APPLICATION(m_app.get()));
  try {
    if (m_setup.setup_hook) outcome = m_setup.setup_hook(*this);
  } catch (const std::exception& failure) {
    outcome = std::unexpected(std::string(failure.what()));
  } catch (...) {
    outcome = std::unexpected(std::string("unknown failure"));
  }
  g_application_release(G_APPLICATION(m_app.get()));
  if (!outcome) {
    std::fprintf(stderr, "Halvix Desktop could not be set up: %s\n", outcome.error().c_str());
    m_setup_failed = true;
    g_application_quit(G_APPLICATION(m_app.get()));
    return;
  }
  if (m_setup.options.on_started) m_setup.options.on_started(*this);
}

std::expected<std::optional<std::vector<std::string>>, std::string> GtkApp::launch_urls() const {
  if (!m_setup.desktop_links) return std::unexpected(std::string("the desktop-link service was not added"));
  std::lock_guard lock(m_links_mutex);
  return m_launch_urls;
}

void GtkApp::on_open_urls(std::function<void(App&, std::vector<std::string>)> listener) {
  std::lock_guard lock(m_links_mutex);
  m_url_listener = std::move(listener);
}

// ---------------------------------------------------------------------------------------------------------
// Schemes, sessions and the icon.

void GtkApp::register_schemes() {
  m_web_context = g_ptr<WebKitWebContext>::adopt(webkit_web_context_new());
  std::string asset_scheme(k_asset_scheme);
  std::string ipc_scheme(k_ipc_scheme);
  webkit_web_context_register_uri_scheme(
      m_web_context.get(), asset_scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) noexcept {
        try {
          auto* app = static_cast<GtkApp*>(self);
          // The address alone says nothing of who asks: an institution page could otherwise run, read or
          // show the application's own pages. Only a web view that the shell built to show them is served.
          WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
          auto window = view != nullptr ? app->window_for_view(view) : nullptr;
          if (!window || !window->alive() || !window->shows_local_content()) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, k_assets_refused.data());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
          }
          app->m_assets.serve(request);
        } catch (...) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "the page could not be served");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
        }
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      m_web_context.get(), ipc_scheme.c_str(),
      +[](WebKitURISchemeRequest* request, gpointer self) noexcept {
        try {
          static_cast<GtkApp*>(self)->m_ipc->serve(request);
        } catch (...) {
          // The reply channel answers the page when it is released.
        }
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, ipc_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ipc_scheme.c_str());
}

void GtkApp::install_icon() {
  std::string id = m_context.identifier.empty() ? std::string(k_app_id) : m_context.identifier;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  // GTK 4 takes window icons by name only. The installed theme has the icon; for a program run from its
  // build tree, the context's pixels are written once into a theme folder in the cache directory.
  auto cache = cache_dir();
  auto pixels = m_context.icon_rgba;
  if (cache && m_context.icon_width > 0 && m_context.icon_height > 0 &&
      pixels.size() == std::size_t{m_context.icon_width} * m_context.icon_height * 4) {
    auto root = *cache / "icons" / (m_context.version.empty() ? std::string("current") : m_context.version);
    auto folder = root / "hicolor" / (std::to_string(m_context.icon_width) + "x" + std::to_string(m_context.icon_height)) / "apps";
    auto file = folder / (id + ".png");
    std::error_code ignored;
    if (!std::filesystem::exists(file, ignored)) {
      std::filesystem::create_directories(folder, ignored);
      auto bytes = g_bytes_new_static(pixels.data(), pixels.size());
      auto texture = g_ptr<GdkTexture>::adopt(gdk_memory_texture_new(static_cast<int>(m_context.icon_width),
                                                                     static_cast<int>(m_context.icon_height),
                                                                     GDK_MEMORY_R8G8B8A8, bytes, m_context.icon_width * 4));
      g_bytes_unref(bytes);
      auto partial = file;
      partial += ".part";
      if (gdk_texture_save_to_png(texture.get(), partial.c_str())) std::filesystem::rename(partial, file, ignored);
    }
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), root.c_str());
  }
  gtk_window_set_default_icon_name(id.c_str());
}

std::expected<WebKitNetworkSession*, std::string> GtkApp::session_for(const std::optional<std::array<std::uint8_t, 16>>& id) {
  std::string key = id ? hex(*id) : std::string("default");
  auto known = m_sessions.find(key);
  // The application's own windows keep the store they were given at their first use for the whole run.
  if (known != m_sessions.end() && !id) return known->second.session.get();
  auto data = local_data_dir();
  if (!data) return std::unexpected(data.error());
  auto cache = cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto data_path = *data / k_stores_folder / key;
  auto cache_path = *cache / k_stores_folder / key;
  auto cookies = data_path / k_cookie_file;
  // The cache is made only once the data folder could be, and the cookie database only once both could:
  // a store that cannot be used leaves nothing behind.
  std::expected<void, std::string> usable;
  if (auto folder = store_folder(*data, key); !folder) {
    usable = std::unexpected(folder.error());
  } else if (auto cache_folder = store_folder(*cache, key); !cache_folder) {
    usable = std::unexpected(cache_folder.error());
  } else {
    usable = owners_only_database(*folder, data_path, k_cookie_file);
  }
  // The engine reaches a store's folders by their paths whenever it writes, so a folder that someone
  // replaced by a link since the store was opened would lead it wherever the link points: an institution's
  // folders are checked again at every opening of its window, and one that became unusable keeps the window
  // shut as it would at the first opening of a run.
  if (known != m_sessions.end()) {
    if (!usable) return std::unexpected(usable.error());
    return known->second.session.get();
  }
  g_ptr<WebKitNetworkSession> session;
  if (usable) {
    session = g_ptr<WebKitNetworkSession>::adopt(webkit_network_session_new(data_path.c_str(), cache_path.c_str()));
    if (!session) return std::unexpected("the browser data store could not be opened: " + data_path.string());
    // Cookies otherwise live only in the network process's memory, and every sign-in would end with
    // the program; kept beside the store's other data, they outlive it as storage does.
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session.get()),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  } else if (id) {
    // A store of its own that kept its data in memory would sign the user out at the next start without a
    // word; the window is not built, and whoever asked for it says why.
    return std::unexpected(usable.error());
  } else {
    // The web process's sandbox cannot start with a data folder that is missing or unusable, and would
    // take the whole program with it. The application's own windows keep what little they store in
    // memory instead, so the program always starts; what they hold is lost when it quits, which the
    // message says.
    std::fprintf(stderr, "Halvix Desktop keeps this browser data in memory until it quits: %s\n",
                 usable.error().c_str());
    session = g_ptr<WebKitNetworkSession>::adopt(webkit_network_session_new_ephemeral());
    if (!session) return std::unexpected("the browser data store could not be opened: " + usable.error());
  }
  g_signal_connect(session.get(), "download-started",
                   G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer self) noexcept {
                     try {
                       WebKitWebView* view = webkit_download_get_web_view(download);
                       auto window = view != nullptr ? static_cast<GtkApp*>(self)->window_for_view(view) : nullptr;
                       if (window && window->alive()) {
                         window->attach_download(download);
                       } else {
                         webkit_download_cancel(download);
                       }
                     } catch (...) {
                       webkit_download_cancel(download);
                     }
                   }),
                   this);
  auto* raw = session.get();
  m_sessions.emplace(key, Session{std::move(session)});
  return raw;
}

void GtkApp::release_data_store(const std::array<std::uint8_t, 16>& id) {
  // Asked from a worker, this runs after the main-thread requests posted before it, such as destroying
  // the store's window; asked on the main thread, that window may still be there, and the session then
  // goes with it.
  (void)run_on_main_thread([this, key = hex(id)] {
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) return;
    it->second.released = true;
    let_go_of_unused_sessions();
  });
}

void GtkApp::let_go_of_unused_sessions() {
  std::vector<WebKitNetworkSession*> in_use;
  {
    std::lock_guard lock(m_windows_mutex);
    for (const auto& window : m_windows) {
      if (WebKitWebView* view = window->web_view()) in_use.push_back(webkit_web_view_get_network_session(view));
    }
  }
  // The web view holds its own reference until it is gone itself; WebKit ends the session, and closes
  // what the network process keeps open for it, when the last reference goes.
  std::erase_if(m_sessions, [&](const auto& entry) {
    return entry.second.released && std::ranges::find(in_use, entry.second.session.get()) == in_use.end();
  });
}

// ---------------------------------------------------------------------------------------------------------
// Watched files.

namespace {

// What the "changed" signal of one watched folder needs: the file's name in it and whom to tell.
struct FileWatch {
  GtkApp* app;
  g_ptr<GFile> folder;
  std::string name;
  std::function<void(App&)> listener;
};

void on_watched_folder_changed(GFileMonitor*, GFile* file, GFile* other_file, GFileMonitorEvent,
                               gpointer data) noexcept {
  try {
    auto* watch = static_cast<FileWatch*>(data);
    // A new file is written beside the watched one and renamed over it, which the monitor reports as a
    // move whose other file is the watched one; the folder itself made, removed or moved counts too.
    auto concerns = [watch](GFile* entry) {
      if (entry == nullptr) return false;
      if (g_file_equal(entry, watch->folder.get())) return true;
      g_text name(g_file_get_basename(entry));
      return name && watch->name == name.get();
    };
    if (concerns(file) || concerns(other_file)) watch->listener(*watch->app);
  } catch (...) {
    // The next change is reported again.
  }
}

}  // namespace

std::expected<void, std::string> GtkApp::watch_file(const std::filesystem::path& path,
                                                    std::function<void(App& app)> listener) {
  auto watched = call_on_main_thread([this, &path, &listener]() -> std::expected<void, std::string> {
    auto folder = g_ptr<GFile>::adopt(g_file_new_for_path(path.parent_path().c_str()));
    g_failure error;
    // Moves are reported as such, so that a file renamed over the watched one names it.
    auto monitor = g_ptr<GFileMonitor>::adopt(
        g_file_monitor_directory(folder.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, error.out()));
    if (!monitor) return std::unexpected(std::string(error.message()));
    auto* watch = new FileWatch{this, std::move(folder), path.filename().string(), std::move(listener)};
    g_signal_connect_data(monitor.get(), "changed", G_CALLBACK(&on_watched_folder_changed), watch,
                          +[](gpointer data, GClosure*) noexcept { delete static_cast<FileWatch*>(data); },
                          GConnectFlags{});
    m_file_monitors.push_back(std::move(monitor));
    return {};
  });
  if (!watched) return std::unexpected(watched.error());
  return *watched;
}

// ---------------------------------------------------------------------------------------------------------
// Windows.

std::expected<WindowPtr, std::string> GtkApp::build_window(WindowSpec spec) {
  auto built = call_on_main_thread([this, &spec]() -> std::expected<WindowPtr, std::string> {
    if (shell_window(spec.label)) return std::unexpected(std::string(k_label_taken) + spec.label + "\" already exists");
    auto window = GtkShellWindow::create(*this, std::move(spec));
    if (!window) return std::unexpected(window.error());
    {
      std::lock_guard lock(m_windows_mutex);
      m_windows.push_back(*window);
    }
    return WindowPtr(*window);
  });
  if (!built) return std::unexpected(built.error());
  return *built;
}

std::shared_ptr<GtkShellWindow> GtkApp::shell_window(std::string_view label) const {
  std::lock_guard lock(m_windows_mutex);
  for (const auto& window : m_windows) {
    if (window->label() == label) return window;
  }
  return nullptr;
}

WindowPtr GtkApp::get_window(std::string_view label) const { return shell_window(label); }

std::vector<WindowPtr> GtkApp::windows() const {
  std::lock_guard lock(m_windows_mutex);
  return {m_windows.begin(), m_windows.end()};
}

std::shared_ptr<GtkShellWindow> GtkApp::window_for_view(WebKitWebView* view) const {
  std::lock_guard lock(m_windows_mutex);
  for (const auto& window : m_windows) {
    if (window->web_view() == view) return window;
  }
  return nullptr;
}

void GtkApp::forget_window(const GtkShellWindow& window) {
  {
    std::lock_guard lock(m_windows_mutex);
    std::erase_if(m_windows, [&](const auto& held) { return held.get() == &window; });
  }
  let_go_of_unused_sessions();
}

void GtkApp::deliver_window_event(const std::shared_ptr<GtkShellWindow>& window, WindowEventKind kind) {
  WindowPtr handle = window;
  for (const auto& listener : m_setup.window_listeners) {
    try {
      listener(handle, WindowEvent{kind});
    } catch (...) {
      // One listener's failure does not keep the event from the others.
    }
  }
}

void GtkApp::deliver_menu_event(const std::string& id) {
  for (const auto& listener : m_setup.menu_listeners) {
    try {
      listener(*this, MenuEvent{id});
    } catch (...) {
      // As for window events.
    }
  }
}

std::expected<void, std::string> GtkApp::emit_to(std::string_view label, std::string_view event, const Json& payload) {
  std::string name(label);
  std::string event_name(event);
  auto sent = call_on_main_thread([this, &name, &event_name, &payload]() -> std::expected<void, std::string> {
    auto window = shell_window(name);
    if (!window || !window->alive()) return std::unexpected(std::string(k_no_window) + "\"" + name + "\"");
    auto ids = window->listeners(event_name);
    // An event that the page does not listen to is lost, as it would be in the page itself.
    if (ids.empty()) return {};
    return window->evaluate_script(event_dispatch_script(event_name, payload, ids));
  });
  if (!sent) return std::unexpected(sent.error());
  return *sent;
}

// ---------------------------------------------------------------------------------------------------------
// Threads, paths, notifications, state, exit.

std::expected<void, std::string> GtkApp::run_on_main_thread(std::function<void()> task) {
  if (!m_main_queue->run_or_post(std::move(task))) return std::unexpected(std::string(k_main_loop_gone));
  return {};
}

std::expected<void, std::string> GtkApp::post_to_main_thread(std::function<void()> task) {
  if (!m_main_queue->post(std::move(task))) return std::unexpected(std::string(k_main_loop_gone));
  return {};
}

bool GtkApp::on_main_thread() const { return m_main_queue->on_main_thread(); }

void GtkApp::spawn(std::function<void()> task) { (void)m_workers->spawn(std::move(task)); }

std::expected<std::filesystem::path, std::string> GtkApp::local_data_dir() const {
  const char* base = g_get_user_data_dir();
  if (base == nullptr || *base == '\0') return std::unexpected(std::string("the user's data directory is unknown"));
  return std::filesystem::path(base) / (m_context.identifier.empty() ? std::string(k_app_id) : m_context.identifier);
}

std::expected<std::filesystem::path, std::string> GtkApp::cache_dir() const {
  const char* base = g_get_user_cache_dir();
  if (base == nullptr || *base == '\0') return std::unexpected(std::string("the user's cache directory is unknown"));
  return std::filesystem::path(base) / (m_context.identifier.empty() ? std::string(k_app_id) : m_context.identifier);
}

std::expected<std::filesystem::path, std::string> GtkApp::download_dir() const {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder != nullptr && *folder != '\0') {
    return std::filesystem::path(folder);
  }
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') return std::unexpected(std::string("the user's download folder is unknown"));
  return std::filesystem::path(home) / "Downloads";
}

std::expected<void, std::string> GtkApp::show_notification(const std::string& title, const std::string& body) {
  if (!m_setup.notifications) return std::unexpected(std::string(k_no_notifications));
  return run_on_main_thread([this, title, body] { send_notification(G_APPLICATION(m_app.get()), title, body); });
}

std::string GtkApp::version() const { return m_context.version; }

bool GtkApp::has_updater() const { return m_setup.updater; }

// ---------------------------------------------------------------------------------------------------------
// The menu service and the browser.

std::expected<void, std::string> GtkApp::install_menu(const MenuBar& bar) {
  auto done = call_on_main_thread([this, &bar] { return m_menu->install(bar); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> GtkApp::set_windows_menu(std::string_view title) {
  auto done = call_on_main_thread([this, title] { return m_menu->set_windows_menu(title); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> GtkApp::set_help_menu(std::string_view title) {
  auto done = call_on_main_thread([this, title] { return m_menu->set_help_menu(title); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<MenuItemPtr, std::string> GtkApp::menu_item(std::string_view id) const {
  auto done = const_cast<GtkApp*>(this)->call_on_main_thread([this, id] { return m_menu->item(id); });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::expected<void, std::string> GtkApp::open_in_browser(const std::string& url) {
  // The desktop's default handler for the address's scheme; GIO starts it and does not wait for it.
  auto done = call_on_main_thread([&url]() -> std::expected<void, std::string> {
    g_failure error;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, error.out())) {
      return std::unexpected(std::string(error.message()));
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return *done;
}

void GtkApp::exit(int code) {
  m_exit_code = code;
  (void)run_on_main_thread([this] {
    if (m_app) g_application_quit(G_APPLICATION(m_app.get()));
  });
}

bool GtkApp::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(m_state_mutex);
  return m_state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> GtkApp::state_erased(std::type_index type) const {
  std::lock_guard lock(m_state_mutex);
  auto it = m_state.find(type);
  return it == m_state.end() ? nullptr : it->second;
}

}  // namespace shell::gtk
