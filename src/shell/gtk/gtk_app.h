// The application object of the GTK 4 + WebKitGTK 6.0 shell, and its builder.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/gtk/g_ptr.h"
#include "shell/gtk/gtk_assets.h"
#include "shell/gtk/gtk_main_queue.h"
#include "shell/gtk/gtk_menu.h"
#include "shell/gtk/gtk_workers.h"
#include "shell/shell.h"

namespace shell::gtk {

class GtkApp;
class GtkShellWindow;
class IpcServer;

// Hooks for a test host built from the same code: the product passes none.
struct ShellOptions {
  // Called on the main thread once the set-up hook has succeeded.
  std::function<void(GtkApp& app)> on_started;
};

// The shell's application builder for the program's entry point. GApplication reads the process's
// arguments itself (a later launch hands its links to the running copy); the program has no options of
// its own, so they are passed through unchanged.
[[nodiscard]] std::unique_ptr<ApplicationBuilder> make_application_builder(int argc, char** argv,
                                                                         ShellOptions options = {});

// Everything the builder collected, handed to the application when it runs.
struct AppSetup {
  std::map<std::type_index, std::shared_ptr<void>> state;
  std::optional<SecondInstanceCallback> single_instance;
  bool desktop_links = false;
  bool notifications = false;
  bool updater = false;
  CommandHandler command_handler;
  SetupHook setup_hook;
  std::vector<WindowEventListener> window_listeners;
  std::vector<MenuEventListener> menu_listeners;
  ShellOptions options;
};

class GtkApp final : public App {
 public:
  GtkApp(AppContext context, AppSetup setup);
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;
  ~GtkApp() override;

  // Builds the GtkApplication and runs its loop on the calling thread (which becomes the main thread).
  [[nodiscard]] std::expected<int, std::string> run(int argc, char** argv);

  // App.
  [[nodiscard]] std::expected<WindowPtr, std::string> build_window(WindowSpec spec) override;
  void release_data_store(const std::array<std::uint8_t, 16>& id) override;
  [[nodiscard]] WindowPtr get_window(std::string_view label) const override;
  [[nodiscard]] std::vector<WindowPtr> windows() const override;
  [[nodiscard]] std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                         const Json& payload) override;
  [[nodiscard]] std::expected<void, std::string> run_on_main_thread(std::function<void()> task) override;
  [[nodiscard]] std::expected<void, std::string> post_to_main_thread(std::function<void()> task) override;
  [[nodiscard]] bool on_main_thread() const override;
  void spawn(std::function<void()> task) override;
  [[nodiscard]] std::stop_token ending() const override { return m_ending.get_token(); }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> local_data_dir() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> cache_dir() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> download_dir() const override;
  [[nodiscard]] std::expected<void, std::string> watch_file(const std::filesystem::path& path,
                                                           std::function<void(App& app)> listener) override;
  [[nodiscard]] std::expected<void, std::string> show_notification(const std::string& title,
                                                                   const std::string& body) override;
  [[nodiscard]] std::expected<std::optional<std::vector<std::string>>, std::string> launch_urls() const override;
  void on_open_urls(std::function<void(App& app, std::vector<std::string> urls)> listener) override;
  [[nodiscard]] std::string version() const override;
  [[nodiscard]] bool has_updater() const override;
  void exit(int code) override;
  [[nodiscard]] std::expected<void, std::string> install_menu(const MenuBar& bar) override;
  [[nodiscard]] std::expected<void, std::string> set_windows_menu(std::string_view title) override;
  [[nodiscard]] std::expected<void, std::string> set_help_menu(std::string_view title) override;
  [[nodiscard]] std::expected<MenuItemPtr, std::string> menu_item(std::string_view id) const override;
  [[nodiscard]] std::expected<void, std::string> open_in_browser(const std::string& url) override;
  // The menu service, for the shell's own parts and tests (main thread).
  [[nodiscard]] GtkMenuService& menu_service() { return *m_menu; }

  // For the shell's own parts (main thread unless said otherwise).
  [[nodiscard]] const AppContext& context() const { return m_context; }
  [[nodiscard]] GtkApplication* native() const { return m_app.get(); }
  [[nodiscard]] WebKitWebContext* web_context() const { return m_web_context.get(); }
  // Whether web views composite their pages without GL, decided once at start-up from the display's GL.
  [[nodiscard]] bool composites_without_gl() const { return m_composite_without_gl; }
  [[nodiscard]] const CommandHandler& command_handler() const { return m_setup.command_handler; }
  [[nodiscard]] std::shared_ptr<MainQueue> main_queue() const { return m_main_queue; }
  // The network session of a data store identifier (the default one without an identifier), created on
  // first use with its data and cache folders under the application's own. The session of an identifier
  // fails when its folders cannot be used, at every use and not only the first; the default one then
  // keeps its data in memory instead.
  [[nodiscard]] std::expected<WebKitNetworkSession*, std::string> session_for(
      const std::optional<std::array<std::uint8_t, 16>>& id);
  // The window whose web view this is; any thread.
  [[nodiscard]] std::shared_ptr<GtkShellWindow> window_for_view(WebKitWebView* view) const;
  [[nodiscard]] std::shared_ptr<GtkShellWindow> shell_window(std::string_view label) const;
  void deliver_window_event(const std::shared_ptr<GtkShellWindow>& window, WindowEventKind kind);
  void forget_window(const GtkShellWindow& window);
  // Delivers a menu selection to the menu-event listeners.
  void deliver_menu_event(const std::string& id);

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override;
  [[nodiscard]] std::shared_ptr<void> state_erased(std::type_index type) const override;

 private:
  static void on_startup(GApplication* app, gpointer self) noexcept;
  static void on_activate(GApplication* app, gpointer self) noexcept;
  static void on_open(GApplication* app, GFile** files, gint count, const gchar* hint, gpointer self) noexcept;
  void launched(std::vector<std::string> urls);
  // Ends the worker runtime after the main loop (main thread): gives up its work in flight and joins it.
  void end_work();
  void register_schemes();
  void install_icon();
  // Drops the sessions that the program released and no window uses any more (main thread).
  void let_go_of_unused_sessions();

  AppContext m_context;
  AppSetup m_setup;
  AssetServer m_assets;
  std::unique_ptr<IpcServer> m_ipc;
  g_ptr<GtkApplication> m_app;
  g_ptr<WebKitWebContext> m_web_context;
  bool m_composite_without_gl = false;  // set at start-up, before any window
  std::shared_ptr<MainQueue> m_main_queue;
  std::unique_ptr<WorkerPool> m_workers;
  std::unique_ptr<GtkMenuService> m_menu;

  mutable std::mutex m_state_mutex;
  std::map<std::type_index, std::shared_ptr<void>> m_state;

  mutable std::mutex m_windows_mutex;
  std::vector<std::shared_ptr<GtkShellWindow>> m_windows;  // creation order

  // A network session holds a thread and open files in this process and more in WebKit's network process,
  // for as long as it lives: one of a store that the program released goes once no window uses it.
  struct Session {
    g_ptr<WebKitNetworkSession> session;
    bool released = false;
  };
  std::map<std::string, Session> m_sessions;  // main thread only; "default" is the default store's

  // The folders watched for watch_file, each with its listener in the closure of its "changed" signal
  // (main thread only; let go of when the application ends).
  std::vector<g_ptr<GFileMonitor>> m_file_monitors;

  mutable std::mutex m_links_mutex;
  bool m_launched = false;  // main thread only
  std::optional<std::vector<std::string>> m_launch_urls;
  std::function<void(App&, std::vector<std::string>)> m_url_listener;

  std::stop_source m_ending;
  std::atomic<int> m_exit_code{0};
  std::atomic<bool> m_setup_failed{false};
};

}  // namespace shell::gtk
