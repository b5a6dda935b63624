// One shell window: a GtkApplicationWindow hosting one WebKitWebView, found by its label.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace shell::gtk {

class GtkApp;

// The shell's text for an operation on a window that no longer exists.
[[nodiscard]] std::string window_closed_message(std::string_view label);

// Whether a navigation's address is a blob URL (the scheme compared without regard to case), which a
// window that takes downloads hands to its download handler instead of its navigation rule.
[[nodiscard]] bool is_blob_url(std::string_view uri);

class GtkShellWindow final : public Window, public std::enable_shared_from_this<GtkShellWindow> {
 public:
  // Builds the window and starts loading its page; main thread only.
  [[nodiscard]] static std::expected<std::shared_ptr<GtkShellWindow>, std::string> create(GtkApp& app,
                                                                                         WindowSpec spec);
  GtkShellWindow(GtkApp& app, WindowSpec spec);
  GtkShellWindow(const GtkShellWindow&) = delete;
  GtkShellWindow& operator=(const GtkShellWindow&) = delete;
  ~GtkShellWindow() override = default;

  // Window.
  [[nodiscard]] const std::string& label() const override { return m_spec.label; }
  [[nodiscard]] App* application() const override;
  [[nodiscard]] std::expected<std::string, std::string> title() const override;
  [[nodiscard]] std::expected<std::string, std::string> url() const override;
  [[nodiscard]] std::expected<Size, std::string> inner_size() const override;
  [[nodiscard]] std::expected<bool, std::string> is_focused() const override;
  [[nodiscard]] std::expected<bool, std::string> is_visible() const override;
  [[nodiscard]] std::expected<bool, std::string> is_minimized() const override;
  [[nodiscard]] std::expected<bool, std::string> is_maximized() const override;
  [[nodiscard]] std::expected<bool, std::string> is_fullscreen() const override;
  [[nodiscard]] std::expected<void, std::string> show() override;
  [[nodiscard]] std::expected<void, std::string> unminimize() override;
  [[nodiscard]] std::expected<void, std::string> set_focus() override;
  [[nodiscard]] std::expected<void, std::string> close() override;
  [[nodiscard]] std::expected<void, std::string> destroy() override;
  [[nodiscard]] std::expected<void, std::string> minimize() override;
  [[nodiscard]] std::expected<void, std::string> maximize() override;
  [[nodiscard]] std::expected<void, std::string> unmaximize() override;
  [[nodiscard]] std::expected<void, std::string> set_fullscreen(bool fullscreen) override;
  [[nodiscard]] std::expected<void, std::string> reload() override;
  [[nodiscard]] std::expected<void, std::string> print() override;
  [[nodiscard]] std::expected<void, std::string> set_zoom(double factor) override;
  [[nodiscard]] std::expected<void, std::string> navigate(const std::string& url) override;
  [[nodiscard]] std::expected<void, std::string> evaluate_script(const std::string& script) override;
  [[nodiscard]] std::expected<void, std::string> with_native(
      std::function<void(void* native_window, void* native_web_view)> task) override;

  // For the shell's own parts; main thread only.
  [[nodiscard]] bool alive() const { return m_alive.load(); }
  [[nodiscard]] GtkWindow* gtk_window() const { return m_window; }
  [[nodiscard]] WebKitWebView* web_view() const { return m_view; }
  [[nodiscard]] const WindowSpec& spec() const { return m_spec; }
  // Whether the window was built to show the application's own pages (its page is an asset key).
  [[nodiscard]] bool shows_local_content() const { return !m_spec.url.empty() && m_spec.url.front() == '/'; }
  // Event subscriptions of the current document; a new document starts with none.
  std::uint64_t add_listener(const std::string& event);
  bool remove_listener(const std::string& event, std::uint64_t id);
  [[nodiscard]] std::vector<std::uint64_t> listeners(const std::string& event) const;
  // Answers the web view's request for a download (main thread).
  void attach_download(WebKitDownload* download);

 private:
  // Runs `operation` on the main thread while the window exists.
  template <class F>
  auto on_main(F&& operation) const -> std::expected<std::invoke_result_t<F&>, std::string>;
  template <class F>
  auto on_main_void(F&& operation) const -> std::expected<void, std::string>;

  void connect_signals();
  // The address to show again when the view has lost its page: the last committed one, else its own.
  [[nodiscard]] std::string page_to_restore() const;
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) noexcept;
  static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) noexcept;
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept;
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer data) noexcept;
  static void on_active_changed(GObject* window, GParamSpec* spec, gpointer data) noexcept;
  // Tells a loss of focus held back while a menu of the window was open; see on_active_changed.
  void watch_menus();
  static void on_menu_closed(GtkPopover* menu, gpointer data) noexcept;
  static gboolean on_close_request(GtkWindow* window, gpointer data) noexcept;
  static gboolean on_download_destination(WebKitDownload* download, const gchar* suggested, gpointer data) noexcept;
  static void on_download_failed(WebKitDownload* download, GError* error, gpointer data) noexcept;
  static void on_download_finished(WebKitDownload* download, gpointer data) noexcept;
  static void on_destroy(GtkWidget* window, gpointer data) noexcept;
  // Tab past the page's last control (or Shift+Tab before its first) hands the focus back to the page's
  // other end; see keep_tab_in_page.
  void keep_tab_in_page();
  static gboolean on_key_pressed(GtkEventControllerKey* keys, guint keyval, guint keycode, GdkModifierType state,
                                 gpointer data) noexcept;
  static void on_focus_widget(GObject* window, GParamSpec* spec, gpointer data) noexcept;

  GtkApp& m_app;
  WindowSpec m_spec;
  GtkWindow* m_window = nullptr;      // owned by GTK (the application's window list)
  WebKitWebView* m_view = nullptr;    // owned by m_window
  std::atomic<bool> m_alive{false};
  std::uint64_t m_next_listener = 1;
  std::map<std::string, std::set<std::uint64_t>> m_listeners;
  // The address of the last page the window committed to (each passed the window's rules), shown again
  // when the web process ends; until then the window's own page.
  std::string m_last_page;
  // When the window last reloaded by itself after its web process ended (monotonic microseconds).
  std::optional<std::int64_t> m_last_recovery;
  // The last Tab key pressed in the window: when, and whether it went backwards (with Shift).
  std::int64_t m_tab_time = 0;
  bool m_tab_backward = false;
  bool m_focus_left = false;  // the window took the focus off the web view just after a Tab
  // GTK reported the window inactive while a menu of its bar was open, and the program was not told.
  bool m_inactive_under_menu = false;
};

}  // namespace shell::gtk
