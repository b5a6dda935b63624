#include "shell/gtk/gtk_window.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <utility>

#include "embedded_assets.h"
#include "shell/gtk/compat.h"
#include "shell/gtk/download_staging.h"
#include "shell/gtk/g_ptr.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_assets.h"
#include "shell/gtk/gtk_bridge.h"
#include "shell/gtk/gtk_menu.h"

namespace shell::gtk {
namespace {

using WeakWindow = std::weak_ptr<GtkShellWindow>;

// How long after reloading by itself, when its web process ended, a window does not do so again.
constexpr std::int64_t k_recovery_interval_us = 30 * G_USEC_PER_SEC;

// Connects a signal whose handler finds its window through a weak reference owned by the closure, so a
// late signal of a window that is already gone finds nothing instead of a dangling pointer.
void connect(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<GtkShellWindow>& window,
             GConnectFlags flags = GConnectFlags{}) {
  g_signal_connect_data(instance, signal, callback, new WeakWindow(window),
                        [](gpointer data, GClosure*) { delete static_cast<WeakWindow*>(data); }, flags);
}

std::shared_ptr<GtkShellWindow> lock(gpointer data) { return static_cast<WeakWindow*>(data)->lock(); }

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// A response the web view should save rather than show: a type it cannot display, or one the server marks
// as an attachment.
bool wants_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  if (headers == nullptr) return false;
  char* disposition = nullptr;
  bool attachment = soup_message_headers_get_content_disposition(headers, &disposition, nullptr) &&
                    disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return attachment;
}

// The state a download keeps between its signals. It holds its window's handle (not the window's
// widgets) so that a download still ends through the window's handler after the window was closed.
struct DownloadState {
  std::shared_ptr<GtkShellWindow> window;
  std::optional<StagingFolder> staging;  // the private folder the engine writes into, once accepted
  std::filesystem::path destination;     // the name the finished file takes in the download folder
  bool refused = false;
  bool failed = false;
};

// The address that shows `page`: an asset key ("/index.html") is a page of the application's own origin,
// anything else an address already.
std::string page_address(const std::string& page) {
  return !page.empty() && page.front() == '/' ? asset_url(page) : page;
}

std::string download_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

// A screen reader names the web view after its window, as it names the window: otherwise it reads out the
// widget's type name. The name follows the window's title.
void name_after_title(GtkWindow* window, WebKitWebView* view) {
  auto rename = +[](GObject* window, GParamSpec*, gpointer view) noexcept {
    const char* title = gtk_window_get_title(GTK_WINDOW(window));
    gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_LABEL, title != nullptr ? title : "",
                                   -1);
  };
  rename(G_OBJECT(window), nullptr, view);
  g_signal_connect_object(window, "notify::title", G_CALLBACK(rename), view, GConnectFlags{});
}

// The web process takes seconds to start, and until its first frame the web view draws nothing, so the
// window would show an empty area below the menu bar. GTK draws a widget's CSS background before the widget
// itself: with the pages' colour there, the first frame already looks like the page. WebKit's own
// background colour keeps the same colour wherever a page has not painted yet, on a reload too.
void fill_with_page_background(WebKitWebView* view) {
  static constexpr const char* k_css_class = "halvix-page-background";
  static bool styled = false;  // the main thread's; one display per process
  const std::string colour(assets::page_background);
  if (!styled) {
    auto provider = g_ptr<GtkCssProvider>::adopt(gtk_css_provider_new());
    const std::string css = std::string(".") + k_css_class + " { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1);
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(view)), GTK_STYLE_PROVIDER(provider.get()),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    styled = true;
  }
  gtk_widget_add_css_class(GTK_WIDGET(view), k_css_class);
  GdkRGBA background{};
  if (gdk_rgba_parse(&background, colour.c_str())) webkit_web_view_set_background_color(view, &background);
}

}  // namespace

bool is_blob_url(std::string_view uri) {
  const std::string text(uri);
  const char* scheme = g_uri_peek_scheme(text.c_str());  // lowercased and interned: not freed
  return scheme != nullptr && std::string_view(scheme) == "blob";
}

std::string window_closed_message(std::string_view label) {
  return "the window \"" + std::string(label) + "\" has been closed";
}

GtkShellWindow::GtkShellWindow(GtkApp& app, WindowSpec spec) : m_app(app), m_spec(std::move(spec)) {}

std::expected<std::shared_ptr<GtkShellWindow>, std::string> GtkShellWindow::create(GtkApp& app, WindowSpec spec) {
  if (spec.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (spec.url.empty()) return std::unexpected(std::string("the window \"" + spec.label + "\" has no page"));
  auto session = app.session_for(spec.data_store_id);
  if (!session) return std::unexpected(session.error());
  auto window = std::make_shared<GtkShellWindow>(app, std::move(spec));

  g_ptr<WebKitUserContentManager> scripts = g_ptr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // WebKitUserScript is a boxed type with its own reference count, not a GObject.
  auto add_script = [&](const std::string& source, WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                      nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts.get(), script);
    webkit_user_script_unref(script);
  };
  add_script(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  if (!window->m_spec.initialization_script.empty()) {
    add_script(window->m_spec.initialization_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
  }

  // Settings of its own for each view, as the view would make itself; with software GL, the view never
  // composites with it (see gl_renderer.h).
  auto settings = g_ptr<WebKitSettings>::adopt(webkit_settings_new());
  if (app.composites_without_gl()) {
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(), "network-session",
                                            *session, "user-content-manager", scripts.get(), "settings",
                                            settings.get(), nullptr));
  compat::keep_focus_off_hidden_children(view);
  if (window->shows_local_content()) fill_with_page_background(view);
  auto* native = GTK_WINDOW(gtk_application_window_new(app.native()));
  // GTK 4 shows the application's menu bar only in windows that ask for it; every window of the program
  // carries the one installed menu bar.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(native), TRUE);
  app.menu_service().add_mnemonics(native);
  app.menu_service().add_edit_keys(native);
  window->m_window = native;
  window->m_view = view;
  gtk_window_set_title(native, window->m_spec.title.c_str());
  name_after_title(native, view);
  if (window->m_spec.inner_size) {
    // The inner size is the web view's; the menu bar above it comes on top.
    gtk_window_set_default_size(native, static_cast<int>(std::lround(window->m_spec.inner_size->width)),
                                static_cast<int>(std::lround(window->m_spec.inner_size->height)) +
                                    app.menu_service().bar_height());
  }
  if (window->m_spec.min_inner_size) {
    gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(std::lround(window->m_spec.min_inner_size->width)),
                                static_cast<int>(std::lround(window->m_spec.min_inner_size->height)));
  }
  gtk_window_set_child(native, GTK_WIDGET(view));
  window->m_alive = true;
  window->connect_signals();

  webkit_web_view_load_uri(view, page_address(window->m_spec.url).c_str());
  gtk_window_present(native);
  return window;
}

void GtkShellWindow::connect_signals() {
  auto self = shared_from_this();
  connect(m_view, "decide-policy", G_CALLBACK(&GtkShellWindow::on_decide_policy), self);
  connect(m_view, "create", G_CALLBACK(&GtkShellWindow::on_create), self);
  connect(m_view, "load-changed", G_CALLBACK(&GtkShellWindow::on_load_changed), self);
  connect(m_view, "web-process-terminated", G_CALLBACK(&GtkShellWindow::on_web_process_terminated), self);
  connect(m_window, "notify::is-active", G_CALLBACK(&GtkShellWindow::on_active_changed), self);
  watch_menus();
  connect(m_window, "close-request", G_CALLBACK(&GtkShellWindow::on_close_request), self);
  connect(m_window, "destroy", G_CALLBACK(&GtkShellWindow::on_destroy), self);
  keep_tab_in_page();
}

// When Tab leaves the page's last control, WebKit hands the focus to the window, which has nothing else
// to give it to and gives it back to the web view, but the page then holds it on no control at all: the
// user presses Tab into nothing. So a Tab that makes the focus leave the web view and come back puts it on
// the first control (Shift+Tab: the last one) of the page, or of its open modal dialog, which is where the
// browser itself would go next. Nothing else is done with the keys.
void GtkShellWindow::keep_tab_in_page() {
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  auto self = shared_from_this();
  connect(keys, "key-pressed", G_CALLBACK(&GtkShellWindow::on_key_pressed), self);
  gtk_widget_add_controller(GTK_WIDGET(m_window), keys);
  connect(m_window, "notify::focus-widget", G_CALLBACK(&GtkShellWindow::on_focus_widget), self);
}

gboolean GtkShellWindow::on_key_pressed(GtkEventControllerKey*, guint keyval, guint, GdkModifierType state,
                                        gpointer data) noexcept {
  auto self = lock(data);
  if (!self) return FALSE;
  if (keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab || keyval == GDK_KEY_KP_Tab) {
    self->m_tab_time = g_get_monotonic_time();
    self->m_tab_backward = keyval == GDK_KEY_ISO_Left_Tab || (state & GDK_SHIFT_MASK) != 0;
  }
  return FALSE;  // the key goes on to the page
}

namespace {

// Focuses the first (or last) control that Tab reaches in the page's open modal dialog, or else in the
// page: positive tab indexes first in their order, then the rest in document order.
constexpr const char* k_focus_end_script = R"JS((() => {
  const backward = BACKWARD;
  let scope = document;
  try {
    scope = Array.from(document.querySelectorAll('dialog[open]')).find((d) => d.matches(':modal')) || document;
  } catch {}
  const reachable = Array.from(scope.querySelectorAll(
      'a[href], area[href], button, input, select, textarea, iframe, summary, [tabindex], [contenteditable]'))
    .filter((e) => e.tabIndex >= 0 && !e.disabled && e.type !== 'hidden' && !e.closest('[inert]') &&
                   e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden');
  const ordered = reachable.filter((e) => e.tabIndex > 0).sort((a, b) => a.tabIndex - b.tabIndex)
    .concat(reachable.filter((e) => e.tabIndex === 0));
  const target = backward ? ordered[ordered.length - 1] : ordered[0];
  if (target) target.focus();
})();)JS";

// How soon after a Tab the focus must come back for it to be that Tab's doing: WebKit answers a key
// within a frame or two; a second is far more than it needs and far less than a user's next move.
constexpr std::int64_t k_tab_window_us = 1'000'000;

}  // namespace

void GtkShellWindow::on_focus_widget(GObject* window, GParamSpec*, gpointer data) noexcept {
  auto self = lock(data);
  if (!self || !self->alive()) return;
  try {
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    bool after_tab = g_get_monotonic_time() - self->m_tab_time < k_tab_window_us;
    if (focus == nullptr) {
      self->m_focus_left = after_tab;
      return;
    }
    bool came_back = self->m_focus_left && after_tab && focus == GTK_WIDGET(self->m_view);
    self->m_focus_left = false;
    if (!came_back) return;
    std::string script = k_focus_end_script;
    script.replace(script.find("BACKWARD"), 8, self->m_tab_backward ? "true" : "false");
    // A world of its own, so that nothing the page defined can stand in for what the script uses.
    webkit_web_view_evaluate_javascript(self->m_view, script.c_str(), -1, "halvix-focus", nullptr, nullptr, nullptr,
                                        nullptr);
    self->m_tab_time = 0;
  } catch (...) {
    // The focus stays where WebKit left it.
  }
}

gboolean GtkShellWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) noexcept {
  auto self = lock(data);
  if (!self) return FALSE;
  try {
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        if (!self->m_spec.on_navigation) return FALSE;
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri = request_uri(action);
        // A page saves a file it made itself (a link with "download" to a blob URL) through a navigation
        // that WebKit would turn into a download only if it were allowed. No window shows a blob page, so
        // in a window that takes downloads such a navigation goes straight to its download handler, which
        // decides on the blob's origin; elsewhere the navigation rule refuses it as before.
        if (self->m_spec.on_download && is_blob_url(uri)) {
          webkit_policy_decision_download(decision);
          return TRUE;
        }
        if (self->m_spec.on_navigation(uri) == NavigationDecision::allow) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        // The shell never opens a window for a page; the handler only learns of the request.
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (self->m_spec.on_new_window) (void)self->m_spec.on_new_window(request_uri(action), WindowFeatures{});
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
        if (wants_download(WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
          webkit_policy_decision_download(decision);
          return TRUE;
        }
        return FALSE;
    }
  } catch (...) {
    // A handler that fails refuses: nothing leaves the window on a rule that could not be checked.
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* GtkShellWindow::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept {
  // A script's window.open() asks for a new view here without a new-window policy decision first (links
  // with a target come through decide-policy, where they are ignored, so they never get this far). The
  // handler learns of it the same way, and no view is made.
  auto self = lock(data);
  if (!self || !self->alive() || !self->m_spec.on_new_window || action == nullptr) return nullptr;
  try {
    (void)self->m_spec.on_new_window(request_uri(action), WindowFeatures{});
  } catch (...) {
    // Refused either way.
  }
  return nullptr;
}

void GtkShellWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) noexcept {
  auto self = lock(data);
  if (!self || event != WEBKIT_LOAD_COMMITTED) return;
  // A new document has registered no handler yet, so the old document's subscriptions are void.
  self->m_listeners.clear();
  try {
    if (const char* uri = webkit_web_view_get_uri(view); uri != nullptr && *uri != '\0') self->m_last_page = uri;
  } catch (...) {
    // The previous page stays the one to come back to.
  }
}

void GtkShellWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason,
                                               gpointer data) noexcept {
  // A web process that ends (a crash, the memory limit, or the engine's own refusal of a page) leaves a
  // blank view that nothing would ever fill again. The window loads its last page once; should that
  // process end too within the interval, the window stays as it is, so a page that kills every process
  // cannot keep the program reloading it. The user's Reload still works.
  auto self = lock(data);
  if (!self || !self->alive()) return;
  try {
    const std::int64_t now = g_get_monotonic_time();
    if (self->m_last_recovery && now - *self->m_last_recovery < k_recovery_interval_us) return;
    self->m_last_recovery = now;
    std::string page = self->page_to_restore();
    // Loaded from the event loop rather than from inside the engine's own notification; the load passes
    // the window's navigation rule like any other.
    WeakWindow weak = self;
    (void)self->m_app.post_to_main_thread([weak, page] {
      auto window = weak.lock();
      if (window && window->alive()) webkit_web_view_load_uri(window->m_view, page.c_str());
    });
  } catch (...) {
    // The window stays blank; Reload remains.
  }
}

// While a menu of the window's bar is open, GTK (seen with 4.8 on X11) reports the window inactive and
// active again each time the keyboard moves within the menu. Told as a loss of focus, that would disable
// the items that follow the focused window just while their menu shows them, and GTK moves the keyboard
// off an item that is disabled under it and never gives it back: the menu would then answer no key. So the
// window's own open menu is not a loss of focus; should the window still be inactive once the menu has
// closed, the loss is told then.
void GtkShellWindow::on_active_changed(GObject* window, GParamSpec*, gpointer data) noexcept {
  auto self = lock(data);
  if (!self || !self->alive()) return;
  bool active = gtk_window_is_active(GTK_WINDOW(window));
  self->m_inactive_under_menu = !active && menu_open_in(GTK_WINDOW(window));
  if (self->m_inactive_under_menu) return;
  self->m_app.deliver_window_event(self, active ? WindowEventKind::focused : WindowEventKind::unfocused);
}

void GtkShellWindow::watch_menus() {
  // The application window builds its menu bar when it is realized.
  connect(m_window, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) noexcept {
            auto self = lock(data);
            if (!self) return;
            for (GtkPopover* menu : menus_of(self->m_window)) {
              connect(menu, "closed", G_CALLBACK(&GtkShellWindow::on_menu_closed), self);
            }
          }),
          shared_from_this(), G_CONNECT_AFTER);
}

void GtkShellWindow::on_menu_closed(GtkPopover*, gpointer data) noexcept {
  auto self = lock(data);
  if (!self || !self->alive() || !self->m_inactive_under_menu) return;
  self->m_inactive_under_menu = false;
  if (!gtk_window_is_active(self->m_window)) self->m_app.deliver_window_event(self, WindowEventKind::unfocused);
}

gboolean GtkShellWindow::on_close_request(GtkWindow*, gpointer data) noexcept {
  if (auto self = lock(data)) self->m_app.deliver_window_event(self, WindowEventKind::close_requested);
  return FALSE;  // let it close
}

void GtkShellWindow::on_destroy(GtkWidget*, gpointer data) noexcept {
  auto self = lock(data);
  if (!self || !self->alive()) return;
  self->m_alive = false;
  self->m_app.forget_window(*self);
  self->m_app.deliver_window_event(self, WindowEventKind::destroyed);
  self->m_window = nullptr;
  self->m_view = nullptr;
}

void GtkShellWindow::attach_download(WebKitDownload* download) {
  auto* state = new DownloadState;
  state->window = shared_from_this();
  g_object_set_data_full(G_OBJECT(download), "halvix-download", state, [](gpointer data) {
    // A download dropped before it finished takes its staging folder with it.
    delete static_cast<DownloadState*>(data);
  });
  g_signal_connect(download, "decide-destination", G_CALLBACK(&on_download_destination), state);
  g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), state);
}

gboolean GtkShellWindow::on_download_destination(WebKitDownload* download, const gchar* suggested,
                                                 gpointer data) noexcept {
  auto* state = static_cast<DownloadState*>(data);
  const auto& window = state->window;
  try {
    if (window->alive() && window->m_spec.on_download) {
      const std::string uri = download_uri(download);
      // A blob navigation came here only because it might be a file the page saves; one without a file
      // name is a page the script tried to show instead, which no window shows. It is refused as the
      // navigation it was, so the window's rule reports it like any other refused destination.
      if (is_blob_url(uri) && (suggested == nullptr || *suggested == '\0')) {
        if (window->m_spec.on_navigation) (void)window->m_spec.on_navigation(uri);
        state->refused = true;
        webkit_download_cancel(download);
        return TRUE;
      }
      // The web view proposes the suggested name in the download folder; the handler decides.
      std::filesystem::path proposed = suggested != nullptr ? suggested : "";
      if (auto folder = window->m_app.download_dir()) proposed = *folder / proposed;
      DownloadEvent event = DownloadRequested{uri, proposed};
      if (window->m_spec.on_download(window, event) == DownloadDecision::accept) {
        const auto& destination = std::get<DownloadRequested>(event).destination;
        if (destination.is_absolute() && destination.has_filename()) {
          // The engine writes only inside a fresh folder of its own; the file takes its name at the end.
          auto staging = make_staging_folder(destination.parent_path());
          if (!staging) {
            g_warning("%s", staging.error().c_str());
            state->failed = true;
            webkit_download_cancel(download);
            return TRUE;
          }
          state->staging.emplace(std::move(*staging));
          state->destination = destination;
          webkit_download_set_allow_overwrite(download, FALSE);
          webkit_download_set_destination(download, staged_file(state->staging->path()).c_str());
          return TRUE;
        }
      }
    }
  } catch (...) {
    // Refused below.
  }
  state->refused = true;
  webkit_download_cancel(download);
  return TRUE;
}

void GtkShellWindow::on_download_failed(WebKitDownload*, GError*, gpointer data) noexcept {
  static_cast<DownloadState*>(data)->failed = true;
}

void GtkShellWindow::on_download_finished(WebKitDownload* download, gpointer data) noexcept {
  auto* state = static_cast<DownloadState*>(data);
  try {
    // Without a staging folder the engine wrote nowhere this shell chose, and nothing is moved.
    DownloadFinished finished{download_uri(download), std::nullopt,
                              !state->failed && !state->refused && state->staging.has_value()};
    if (finished.success) {
      // Only a complete regular file of the engine's, and only under a name that is still free: whatever
      // took the name meanwhile stays as it is, and the download, which had started, failed.
      struct stat info {};
      const std::filesystem::path staged = staged_file(state->staging->path());
      std::expected<void, std::error_code> placed = std::unexpected(std::make_error_code(std::errc::invalid_argument));
      if (::lstat(staged.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        placed = move_without_replacing(staged, state->destination);
      }
      if (placed) {
        finished.path = state->destination;
      } else {
        finished.success = false;
      }
    }
    state->staging.reset();
    // A download this shell refused is not reported as a failure of its own.
    if (state->refused) return;
    const auto& window = state->window;
    if (!window->m_spec.on_download) return;
    DownloadEvent event = std::move(finished);
    (void)window->m_spec.on_download(window, event);
  } catch (...) {
    // Nobody could be told.
  }
}

// ---------------------------------------------------------------------------------------------------------
// Operations, each carried out on the main thread while the window exists.

template <class F>
auto GtkShellWindow::on_main(F&& operation) const -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  auto self = shared_from_this();
  auto result = m_app.call_on_main_thread([self, &operation]() -> std::expected<R, std::string> {
    if (!self->alive()) return std::unexpected(window_closed_message(self->label()));
    return operation();
  });
  if (!result) return std::unexpected(result.error());
  return std::move(*result);
}

template <class F>
auto GtkShellWindow::on_main_void(F&& operation) const -> std::expected<void, std::string> {
  auto self = shared_from_this();
  auto result = m_app.call_on_main_thread([self, &operation]() -> std::expected<void, std::string> {
    if (!self->alive()) return std::unexpected(window_closed_message(self->label()));
    operation();
    return {};
  });
  if (!result) return std::unexpected(result.error());
  return *result;
}

std::expected<std::string, std::string> GtkShellWindow::title() const {
  return on_main([this] {
    const char* text = gtk_window_get_title(m_window);
    return std::string(text != nullptr ? text : "");
  });
}

std::expected<std::string, std::string> GtkShellWindow::url() const {
  return on_main([this] {
    const char* text = webkit_web_view_get_uri(m_view);
    return std::string(text != nullptr ? text : "");
  });
}

std::expected<Size, std::string> GtkShellWindow::inner_size() const {
  return on_main([this] {
    return Size{static_cast<double>(gtk_widget_get_width(GTK_WIDGET(m_view))),
                static_cast<double>(gtk_widget_get_height(GTK_WIDGET(m_view)))};
  });
}

App* GtkShellWindow::application() const { return &m_app; }

std::expected<bool, std::string> GtkShellWindow::is_focused() const {
  // The window's own open menu keeps it focused (see on_active_changed).
  return on_main([this] { return gtk_window_is_active(m_window) || m_inactive_under_menu; });
}
std::expected<bool, std::string> GtkShellWindow::is_visible() const {
  return on_main([this] { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(m_window))); });
}
std::expected<bool, std::string> GtkShellWindow::is_minimized() const {
  return on_main([this] { return compat::window_is_minimized(m_window); });
}
std::expected<bool, std::string> GtkShellWindow::is_maximized() const {
  return on_main([this] { return static_cast<bool>(gtk_window_is_maximized(m_window)); });
}
std::expected<bool, std::string> GtkShellWindow::is_fullscreen() const {
  return on_main([this] { return static_cast<bool>(gtk_window_is_fullscreen(m_window)); });
}

std::expected<void, std::string> GtkShellWindow::show() {
  return on_main_void([this] { gtk_widget_set_visible(GTK_WIDGET(m_window), TRUE); });
}
std::expected<void, std::string> GtkShellWindow::unminimize() {
  return on_main_void([this] { gtk_window_unminimize(m_window); });
}
std::expected<void, std::string> GtkShellWindow::set_focus() {
  return on_main_void([this] { gtk_window_present(m_window); });
}
std::expected<void, std::string> GtkShellWindow::close() {
  return on_main_void([this] { gtk_window_close(m_window); });
}
std::expected<void, std::string> GtkShellWindow::destroy() {
  return on_main_void([this] { gtk_window_destroy(m_window); });
}
std::expected<void, std::string> GtkShellWindow::minimize() {
  return on_main_void([this] { gtk_window_minimize(m_window); });
}
std::expected<void, std::string> GtkShellWindow::maximize() {
  return on_main_void([this] { gtk_window_maximize(m_window); });
}
std::expected<void, std::string> GtkShellWindow::unmaximize() {
  return on_main_void([this] { gtk_window_unmaximize(m_window); });
}
std::expected<void, std::string> GtkShellWindow::set_fullscreen(bool fullscreen) {
  return on_main_void([this, fullscreen] {
    if (fullscreen) {
      gtk_window_fullscreen(m_window);
    } else {
      gtk_window_unfullscreen(m_window);
    }
  });
}

std::string GtkShellWindow::page_to_restore() const {
  if (!m_last_page.empty()) return m_last_page;
  return page_address(m_spec.url);
}

std::expected<void, std::string> GtkShellWindow::reload() {
  return on_main_void([this] {
    // A view whose web process ended has forgotten its address, and reloading it would do nothing. A view
    // still loading is given its address again instead: the engine's reload of a load in flight, such
    // as the one a window starts by itself after its web process ended, leaves the view loading for good.
    const char* uri = webkit_web_view_get_uri(m_view);
    if (uri == nullptr || *uri == '\0') {
      webkit_web_view_load_uri(m_view, page_to_restore().c_str());
    } else if (webkit_web_view_is_loading(m_view)) {
      webkit_web_view_load_uri(m_view, uri);
    } else {
      webkit_web_view_reload(m_view);
    }
  });
}

std::expected<void, std::string> GtkShellWindow::print() {
  return on_main_void([this] {
    auto operation = g_ptr<WebKitPrintOperation>::adopt(webkit_print_operation_new(m_view));
    webkit_print_operation_run_dialog(operation.get(), m_window);
  });
}

std::expected<void, std::string> GtkShellWindow::set_zoom(double factor) {
  if (!std::isfinite(factor) || factor <= 0) {
    return std::unexpected(std::string("a zoom factor must be a positive number"));
  }
  return on_main_void([this, factor] { webkit_web_view_set_zoom_level(m_view, factor); });
}

std::expected<void, std::string> GtkShellWindow::navigate(const std::string& url) {
  if (url.empty()) return std::unexpected(std::string("cannot navigate to an empty address"));
  std::string address = page_address(url);
  return on_main_void([this, &address] { webkit_web_view_load_uri(m_view, address.c_str()); });
}

std::expected<void, std::string> GtkShellWindow::evaluate_script(const std::string& script) {
  return on_main_void([this, &script] { compat::evaluate_script_ignoring_result(m_view, script.c_str()); });
}

std::expected<void, std::string> GtkShellWindow::with_native(std::function<void(void*, void*)> task) {
  WeakWindow weak = weak_from_this();
  auto posted = m_app.post_to_main_thread([weak, task = std::move(task)] {
    auto self = weak.lock();
    if (self && self->alive()) task(self->m_window, self->m_view);
  });
  return posted;
}

std::uint64_t GtkShellWindow::add_listener(const std::string& event) {
  std::uint64_t id = m_next_listener++;
  m_listeners[event].insert(id);
  return id;
}

bool GtkShellWindow::remove_listener(const std::string& event, std::uint64_t id) {
  auto it = m_listeners.find(event);
  if (it == m_listeners.end()) return false;
  bool removed = it->second.erase(id) > 0;
  if (it->second.empty()) m_listeners.erase(it);
  return removed;
}

std::vector<std::uint64_t> GtkShellWindow::listeners(const std::string& event) const {
  auto it = m_listeners.find(event);
  if (it == m_listeners.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace shell::gtk
