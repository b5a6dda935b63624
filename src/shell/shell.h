// The desktop webview shell as the program sees it: an application with typed shared state, windows found
// by label, events to a window, the main-thread runner, the worker runtime, notifications, the path service,
// the desktop-link service and the command bridge from page scripts to the program's command handler.
//
// This header is pure C++: the core includes it without any GTK, GLib or WebKit include path. The GTK 4 +
// WebKitGTK 6.0 implementation lives in src/shell/gtk/ and is made by shell::gtk::make_application_builder()
// (src/shell/gtk/gtk_app.h), which only the program's entry point calls; unit tests use a fake instead.
//
// Threads: every operation of App and Window may be called from any thread unless it says otherwise. The
// shell carries window work out on the main thread; a call made on a worker waits for the main thread to do
// it, so a worker must not hold a lock that main-thread code may also take while it calls into the shell.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/text_rules.h"
#include "protocol/uuid.h"

namespace shell {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------------------
// Fixed names of this shell.

// The application id: the D-Bus name that keeps the program single-instance, the name of the local data
// directory, and the name of the window icon in the icon theme.
inline constexpr std::string_view k_app_id = "io.veltrano.halvix.desktop";

// The embedded pages are served under this scheme with this fixed host, and under no other form, so
// "halvix-app://localhost/index.html" is the launcher page. The scheme and host are compared as exact text.
inline constexpr std::string_view k_asset_scheme = "halvix-app";
inline constexpr std::string_view k_asset_host = "localhost";
inline constexpr std::string_view k_asset_origin = "halvix-app://localhost";

// Page scripts reach the command bridge by POSTing the JSON argument object to "ipc://localhost/<command>".
// The content security policy names this origin after "connect-src ipc:".
inline constexpr std::string_view k_ipc_scheme = "ipc";
inline constexpr std::string_view k_ipc_origin = "ipc://localhost";

// The desktop-link scheme that the installed .desktop file registers ("x-scheme-handler/halvix").
inline constexpr std::string_view k_link_scheme = "halvix";

// The bridge's own commands for the event module. They pass the same permission test as the program's
// commands, so the resolved permissions must grant them (to "launcher" only). A page may not emit events:
// k_event_emit_command is always refused.
inline constexpr std::string_view k_event_listen_command = "event.listen";
inline constexpr std::string_view k_event_unlisten_command = "event.unlisten";
inline constexpr std::string_view k_event_emit_command = "event.emit";

// The global object that the bridge installs in every page of the asset origin:
//   window.__HALVIX__.invoke(command, args) -> Promise of the reply (rejected with the message text)
//   window.__HALVIX__.listen(event, handler) -> Promise of an unlisten function
//   window.__HALVIX__.unlisten(event, id)    -> Promise
// The handler receives { event, id, payload }.
inline constexpr std::string_view k_bridge_global = "__HALVIX__";

// ---------------------------------------------------------------------------------------------------------
// The shell's own texts. A command that no handler took, an argument that cannot be decoded and a permission
// refusal are answered with these; the program passes them on unchanged.

// The page chooses the command name, so these texts quote only its start (protocol::quoted_part).
// "unknown command: <name>"
[[nodiscard]] inline std::string unknown_command_message(std::string_view command) {
  return "unknown command: " + protocol::quoted_part(command);
}
// "command <name> is not allowed in window \"<label>\""
[[nodiscard]] inline std::string command_refused_message(std::string_view command, std::string_view label) {
  return "command " + protocol::quoted_part(command) + " is not allowed in window \"" + std::string(label) + "\"";
}

// ---------------------------------------------------------------------------------------------------------
// What the program hands to the shell when it runs the application (built from the application context).

// One embedded file: its exact key ("/index.html"), its Brotli-compressed bytes and its media type.
struct Asset {
  std::string key;
  std::span<const std::uint8_t> brotli;  // static data: the shell keeps only the view
  std::string mime_type;
};

// Decides whether a page may call a command: the command name (a program command or one of the event
// commands above), the calling window's label and whether the page is local content (served from the
// asset origin). The shell refuses the call, without reaching the command handler, when it returns false.
using PermissionCheck = std::function<bool(std::string_view command, std::string_view window_label, bool local)>;

struct AppContext {
  std::string identifier{k_app_id};
  std::string product_name;  // "Halvix Desktop"
  std::string version;       // "0.1.9"
  // The policy text sent as the Content-Security-Policy header of every served page. The shell adds the
  // global script hashes (and a page's own hashes) to its script-src directive.
  std::string content_security_policy;
  std::vector<std::string> script_hashes;  // e.g. "'sha256-...='"
  std::vector<std::pair<std::string, std::vector<std::string>>> page_script_hashes;  // key -> hashes
  std::vector<Asset> assets;
  PermissionCheck permission;
  // The default window icon: straight-alpha RGBA rows, top to bottom (may be empty; then the shell falls
  // back to the installed icon of the theme).
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  std::span<const std::uint8_t> icon_rgba;
  // The plugin settings of the configuration; the presence of "updater" turns the update service on.
  Json plugin_settings = Json::object();
};

// ---------------------------------------------------------------------------------------------------------
// Windows.

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

enum class NavigationDecision { allow, refuse };
// The only answer this shell supports to a request for a new window is the refusal.
enum class NewWindowResponse { deny };
enum class DownloadDecision { accept, refuse };
// visible: an ordinary opaque title bar with the content below it. transparent / overlay: the content
// extends under a see-through title bar. The GTK shell leaves the title bar to the window manager, so it
// draws all three as visible.
enum class TitleBarStyle { visible, transparent, overlay };

struct WindowFeatures {
  std::optional<Size> size;
};

// A download request: the handler may replace the destination that the web view proposes. The shell
// writes nothing else beside the destination, and the finished file takes the destination's name only if
// nothing has that name by then; otherwise the download ends as refused.
struct DownloadRequested {
  std::string url;
  std::filesystem::path destination;
};
// A finished download: the final path when known and whether it succeeded.
struct DownloadFinished {
  std::string url;
  std::optional<std::filesystem::path> path;
  bool success = false;
};
using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

class App;
class Window;
using WindowPtr = std::shared_ptr<Window>;

// Handlers run on the main thread, while the web view waits for the answer. They must not throw; a handler
// that does anyway is treated as a refusal.
using NavigationHandler = std::function<NavigationDecision(const std::string& url)>;
using NewWindowHandler = std::function<NewWindowResponse(const std::string& url, const WindowFeatures& features)>;
using DownloadHandler = std::function<DownloadDecision(const WindowPtr& window, DownloadEvent& event)>;

// What a new window looks like. Unset fields stay at the shell's defaults: no initialization script, no
// handler (navigations allowed, new windows refused, downloads refused), the application's default data
// store, a visible title bar.
struct WindowSpec {
  std::string label;
  // An asset key starting with "/" ("/index.html", served at the asset origin) or an absolute URL.
  std::string url;
  std::string title;
  std::optional<Size> inner_size;
  std::optional<Size> min_inner_size;
  std::optional<TitleBarStyle> title_bar_style;
  // Injected at document start into every document of the window, top frame and sub-frames alike.
  std::string initialization_script;
  NavigationHandler on_navigation;
  NewWindowHandler on_new_window;
  DownloadHandler on_download;
  // A persistent browser data store of its own (cookies, storage, caches), kept apart from every other
  // identifier and from the default store. Institution windows use the institution id's 16 bytes. When
  // that store cannot be used, the window is not built and the error says why; only the default store
  // falls back to keeping its data in memory for the run, so the application's own windows always open.
  std::optional<std::array<std::uint8_t, 16>> data_store_id;
};

// A handle to a window. Handles stay valid after the window is gone; every operation then fails with the
// shell's text for a closed window. Operations are carried out on the main thread.
class Window {
 public:
  virtual ~Window() = default;

  [[nodiscard]] virtual const std::string& label() const = 0;

  [[nodiscard]] virtual std::expected<std::string, std::string> title() const = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> url() const = 0;
  [[nodiscard]] virtual std::expected<Size, std::string> inner_size() const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_focused() const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_visible() const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_minimized() const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_maximized() const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_fullscreen() const = 0;

  [[nodiscard]] virtual std::expected<void, std::string> show() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> unminimize() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_focus() = 0;
  // close asks the window to close, as its close button does; destroy removes it at once.
  [[nodiscard]] virtual std::expected<void, std::string> close() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> destroy() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> minimize() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> maximize() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> unmaximize() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_fullscreen(bool fullscreen) = 0;

  [[nodiscard]] virtual std::expected<void, std::string> reload() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> print() = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_zoom(double factor) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> navigate(const std::string& url) = 0;
  // Runs script in the window's top document; the result is not waited for.
  [[nodiscard]] virtual std::expected<void, std::string> evaluate_script(const std::string& script) = 0;
  // Queues `task` to run later on the main thread with the native window (GtkWindow*) and web view
  // (WebKitWebView*); the task is skipped when the window is gone by then. Fails only when the request
  // cannot be handed to the main loop.
  [[nodiscard]] virtual std::expected<void, std::string> with_native(
      std::function<void(void* native_window, void* native_web_view)> task) = 0;

  // The application the window belongs to, so that a window-event listener can reach the application's
  // state and its other windows. A shell whose windows know no application answers null.
  [[nodiscard]] virtual App* application() const { return nullptr; }
};

// Window events delivered to window-event listeners, on the main thread. The GTK shell reports focused,
// unfocused, close_requested and destroyed; resized and moved are kept for shells that report them.
enum class WindowEventKind { focused, unfocused, close_requested, destroyed, resized, moved };
struct WindowEvent {
  WindowEventKind kind;
};

// A selection in the native menu: the custom item's id.
struct MenuEvent {
  std::string id;
};

// ---------------------------------------------------------------------------------------------------------
// The native menu bar, described as plain data and installed as a whole.

// The platform's own items, chosen by their role: the shell supplies their labels, actions and key
// bindings. A shell leaves out a role that its platform has no counterpart for.
enum class StandardMenuRole {
  about,
  hide,
  hide_others,
  show_all,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  bring_all_to_front,
};

// What the About item shows; a field left empty is not shown.
struct AboutMetadata {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> comments;
  friend bool operator==(const AboutMetadata&, const AboutMetadata&) = default;
};

// An item of the program's own. Choosing it sends its id to the menu-event listeners.
//
// The accelerator is written as modifier words and one key joined by "+", as in "CmdOrCtrl+Shift+N".
// Modifiers: "CmdOrCtrl" (the platform's primary modifier: Command on macOS, Control elsewhere), "Cmd"
// (Command on macOS, the Super key elsewhere), "Ctrl", "Shift" and "Alt". The key is a letter, a digit, one
// printable punctuation character ("=", "-", ...) or a key name such as "F11", "Escape" or "Delete".
struct MenuItemSpec {
  std::string id;
  std::string label;
  bool enabled = true;
  std::optional<std::string> accelerator;
  friend bool operator==(const MenuItemSpec&, const MenuItemSpec&) = default;
};

// A platform item. Only the About item takes a label and metadata of the program's.
struct StandardMenuItemSpec {
  StandardMenuRole role;
  std::optional<std::string> label;
  std::optional<AboutMetadata> about;
  friend bool operator==(const StandardMenuItemSpec&, const StandardMenuItemSpec&) = default;
};

// The platform's separator line between groups of entries.
struct MenuSeparator {
  friend bool operator==(const MenuSeparator&, const MenuSeparator&) = default;
};

using MenuEntry = std::variant<MenuItemSpec, StandardMenuItemSpec, MenuSeparator>;

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;
};

// The submenus of the bar, left to right.
struct MenuBar {
  std::vector<Submenu> submenus;
};

// A handle to one custom item of the installed menu bar. Changing the enabled state through it changes the
// item the user sees. Callable from any thread.
class MenuItemHandle {
 public:
  virtual ~MenuItemHandle() = default;
  [[nodiscard]] virtual const std::string& id() const = 0;
  [[nodiscard]] virtual std::expected<bool, std::string> is_enabled() const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_enabled(bool enabled) = 0;
};
using MenuItemPtr = std::shared_ptr<MenuItemHandle>;

// The text of every menu operation of a shell that has no menu service.
inline constexpr std::string_view k_no_menu_service = "this shell has no native menu service";

// ---------------------------------------------------------------------------------------------------------
// The command bridge.

// Carries the one reply to a page's call. Usable from any thread; the first reply wins and later ones are
// ignored. A channel dropped without a reply rejects the page's call with the shell's own text, so a page
// never waits forever.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // `json` is the JSON text of the success value ("null", "{...}", ...).
  virtual void resolve(std::string json) = 0;
  // The page's promise is rejected with this message string.
  virtual void reject(std::string message) = 0;
};

struct CommandInvocation {
  std::string command;
  Json arguments = Json::object();  // always an object; an empty body reads as {}
  std::string window_label;
  std::shared_ptr<ReplyChannel> reply;

  void resolve(const Json& value) const { reply->resolve(value.dump()); }
  void resolve_json_text(std::string json) const { reply->resolve(std::move(json)); }
  void reject(std::string message) const { reply->reject(std::move(message)); }
};

class App;

// Returns true when it took the command (it then replies exactly once, now or later from a task) and false
// to decline it (the shell then answers with unknown_command_message). Runs on the main thread.
using CommandHandler = std::function<bool(App& app, const CommandInvocation& invocation)>;

// Argument decoders with the shell's own texts for a missing or mistyped argument. A key whose value is
// null counts as absent for the optional decoders and as missing for the others.
namespace detail {
[[nodiscard]] inline std::string missing_argument(const CommandInvocation& call, std::string_view key) {
  return "command " + protocol::quoted_part(call.command) + " is missing required argument " + std::string(key);
}
[[nodiscard]] inline std::string invalid_argument(const CommandInvocation& call, std::string_view key,
                                                  std::string_view expected) {
  return "invalid argument " + std::string(key) + " for command " + protocol::quoted_part(call.command) + ": expected " +
         std::string(expected);
}
[[nodiscard]] inline const Json* find_argument(const CommandInvocation& call, std::string_view key) {
  if (!call.arguments.is_object()) return nullptr;
  auto it = call.arguments.find(key);
  if (it == call.arguments.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace detail

[[nodiscard]] inline std::expected<std::string, std::string> decode_string(const CommandInvocation& call,
                                                                         std::string_view key) {
  const Json* value = detail::find_argument(call, key);
  if (value == nullptr) return std::unexpected(detail::missing_argument(call, key));
  if (!value->is_string()) return std::unexpected(detail::invalid_argument(call, key, "a string"));
  return value->get<std::string>();
}

[[nodiscard]] inline std::expected<std::optional<std::string>, std::string> decode_optional_string(
    const CommandInvocation& call, std::string_view key) {
  const Json* value = detail::find_argument(call, key);
  if (value == nullptr) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(detail::invalid_argument(call, key, "a string or null"));
  return std::optional<std::string>{value->get<std::string>()};
}

[[nodiscard]] inline std::expected<protocol::Uuid, std::string> decode_uuid(const CommandInvocation& call,
                                                                          std::string_view key) {
  const Json* value = detail::find_argument(call, key);
  if (value == nullptr) return std::unexpected(detail::missing_argument(call, key));
  if (!value->is_string()) return std::unexpected(detail::invalid_argument(call, key, "a UUID string"));
  auto id = protocol::Uuid::parse(value->get_ref<const std::string&>());
  if (!id) return std::unexpected(detail::invalid_argument(call, key, "a UUID string"));
  return *id;
}

[[nodiscard]] inline std::expected<std::optional<protocol::Uuid>, std::string> decode_optional_uuid(
    const CommandInvocation& call, std::string_view key) {
  const Json* value = detail::find_argument(call, key);
  if (value == nullptr) return std::optional<protocol::Uuid>{};
  if (!value->is_string()) return std::unexpected(detail::invalid_argument(call, key, "a UUID string or null"));
  auto id = protocol::Uuid::parse(value->get_ref<const std::string&>());
  if (!id) return std::unexpected(detail::invalid_argument(call, key, "a UUID string or null"));
  return std::optional<protocol::Uuid>{*id};
}

// ---------------------------------------------------------------------------------------------------------
// The application.

// The text of a main-thread request that could not be carried out because the main loop has ended.
inline constexpr std::string_view k_main_loop_gone = "the application's main loop is not running";

class App {
 public:
  virtual ~App() = default;

  // Typed shared state: one object per type, kept until the process ends. Registering a type again
  // replaces nothing and returns false.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  // The registered object, or null when none is.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }
  // The registered object, or the shell's text for state that was never registered (the decoder a command
  // uses for its state inputs).
  template <class T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, std::string> require_state() const {
    if (auto value = state<T>()) return value;
    return std::unexpected(std::string("application state is not registered: ") + typeid(T).name());
  }

  // Windows.
  [[nodiscard]] virtual std::expected<WindowPtr, std::string> build_window(WindowSpec spec) = 0;
  [[nodiscard]] virtual WindowPtr get_window(std::string_view label) const = 0;
  // The open windows, in creation order.
  [[nodiscard]] virtual std::vector<WindowPtr> windows() const = 0;

  // The program is done with the browser data store of this identifier for the rest of the run (its
  // institution was removed, or took a new id): the shell lets go of what it holds open for the store as
  // soon as no window uses it any more. What the store keeps on disk stays; a later window with the same
  // identifier opens it again. Callable from any thread.
  virtual void release_data_store(const std::array<std::uint8_t, 16>& id) = 0;

  // Sends an event to the page of the window with that label: every handler the page registered for the
  // event name receives { event, payload }. Fails when no window has the label.
  [[nodiscard]] virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                                                 const Json& payload) = 0;

  // Runs `task` on the main thread: at once when called there, else queued to the main loop.
  [[nodiscard]] virtual std::expected<void, std::string> run_on_main_thread(std::function<void()> task) = 0;
  // Always queues `task` to the main loop, even on the main thread, so it runs after the caller returned.
  [[nodiscard]] virtual std::expected<void, std::string> post_to_main_thread(std::function<void()> task) = 0;
  [[nodiscard]] virtual bool on_main_thread() const = 0;
  // Runs `task` on the worker runtime (a small shared thread pool). Nothing waits for it.
  virtual void spawn(std::function<void()> task) = 0;
  // Stop is requested once the application is ending (its main loop has ended, before the worker runtime
  // is joined): a task that waits long, on the network above all, gives up when it sees it, so the process
  // can end at once instead of when the wait would have timed out.
  [[nodiscard]] virtual std::stop_token ending() const = 0;

  // Runs `task` on the main thread and waits for its result (at once when already there).
  template <class F>
  [[nodiscard]] auto call_on_main_thread(F&& task) -> std::expected<std::invoke_result_t<F&>, std::string> {
    using R = std::invoke_result_t<F&>;
    if (on_main_thread()) {
      if constexpr (std::is_void_v<R>) {
        task();
        return {};
      } else {
        return task();
      }
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    // The queued task is the promise's only owner: should the main loop drop it unrun, the promise breaks
    // with it and this thread stops waiting. A copy kept here would keep it whole and wait forever.
    auto queued = run_on_main_thread([promise = std::move(promise), task = std::forward<F>(task)]() mutable {
      if constexpr (std::is_void_v<R>) {
        task();
        promise->set_value();
      } else {
        promise->set_value(task());
      }
    });
    if (!queued) return std::unexpected(queued.error());
    // A task dropped unrun (the main loop ended first) breaks the promise; that is a failure, not a throw.
    try {
      if constexpr (std::is_void_v<R>) {
        future.get();
        return {};
      } else {
        return future.get();
      }
    } catch (const std::exception&) {
      return std::unexpected(std::string(k_main_loop_gone));
    }
  }

  // Paths: the local data directory is <XDG data home>/<app id>, the cache directory <XDG cache
  // home>/<app id>; the download directory is the XDG download folder, else ~/Downloads. They are resolved,
  // not created.
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> local_data_dir() const = 0;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> cache_dir() const = 0;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> download_dir() const = 0;

  // Calls `listener` on the main thread after the file at `path` may have changed: written, replaced by
  // another file renamed over it, made or removed, by this process or any other on the same machine. The
  // folder that holds the file is watched, and whatever is done to the folder itself counts as well; a
  // folder that does not exist yet is watched from the moment it appears. Several changes close together
  // may come as one call, and a call may come when nothing that matters changed. Watching ends with the
  // application. Fails when the folder cannot be watched.
  [[nodiscard]] virtual std::expected<void, std::string> watch_file(const std::filesystem::path&,
                                                                  std::function<void(App& app)>) {
    return std::unexpected(std::string("this shell cannot watch files"));
  }

  // The desktop notification service.
  [[nodiscard]] virtual std::expected<void, std::string> show_notification(const std::string& title,
                                                                           const std::string& body) = 0;

  // The desktop-link service: the URLs of the first launch (none when it had none) and a listener for the
  // URLs of later launches, one batch per launch, delivered on the main thread exactly as given.
  [[nodiscard]] virtual std::expected<std::optional<std::vector<std::string>>, std::string> launch_urls() const = 0;
  virtual void on_open_urls(std::function<void(App& app, std::vector<std::string> urls)> listener) = 0;

  // The application's version as the context gives it.
  [[nodiscard]] virtual std::string version() const = 0;
  // Whether the update service was added at start-up.
  [[nodiscard]] virtual bool has_updater() const = 0;

  // The native menu service (main thread). install_menu checks the whole bar (distinct, usable ids and
  // accelerators) before anything is shown, and replaces the bar installed before, if any; every window of
  // the application shows the installed bar. set_windows_menu and set_help_menu register the submenu of
  // the installed bar with that title as the application's Windows and Help menu. menu_item gives a handle
  // to the installed bar's custom item with that id.
  [[nodiscard]] virtual std::expected<void, std::string> install_menu(const MenuBar&) {
    return std::unexpected(std::string(k_no_menu_service));
  }
  [[nodiscard]] virtual std::expected<void, std::string> set_windows_menu(std::string_view) {
    return std::unexpected(std::string(k_no_menu_service));
  }
  [[nodiscard]] virtual std::expected<void, std::string> set_help_menu(std::string_view) {
    return std::unexpected(std::string(k_no_menu_service));
  }
  [[nodiscard]] virtual std::expected<MenuItemPtr, std::string> menu_item(std::string_view) const {
    return std::unexpected(std::string(k_no_menu_service));
  }

  // Opens the address in the user's default web browser, without waiting for the browser; fails only when
  // the browser could not be started.
  [[nodiscard]] virtual std::expected<void, std::string> open_in_browser(const std::string&) {
    return std::unexpected(std::string("this shell cannot open a web browser"));
  }

  // Ends the application with this exit code once the main loop returns.
  virtual void exit(int code) = 0;

 protected:
  virtual bool manage_erased(std::type_index type, std::shared_ptr<void> value) = 0;
  [[nodiscard]] virtual std::shared_ptr<void> state_erased(std::type_index type) const = 0;
};

using SetupHook = std::function<std::expected<void, std::string>(App& app)>;
using SecondInstanceCallback =
    std::function<void(App& app, std::vector<std::string> arguments, std::string working_directory)>;
using WindowEventListener = std::function<void(const WindowPtr& window, const WindowEvent& event)>;
using MenuEventListener = std::function<void(App& app, const MenuEvent& event)>;

// Assembles the application before it runs. The program calls these once each, in its own order, then run.
class ApplicationBuilder {
 public:
  virtual ~ApplicationBuilder() = default;

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }

  // Services. The single-instance callback runs on a worker of the runtime when the program is launched
  // again without desktop links; a launch with links goes to the desktop-link listener instead.
  virtual void add_single_instance(SecondInstanceCallback callback) = 0;
  virtual void add_desktop_links() = 0;
  virtual void add_notifications() = 0;
  virtual void add_updater() = 0;

  virtual void set_command_handler(CommandHandler handler) = 0;
  virtual void set_setup_hook(SetupHook hook) = 0;
  virtual void add_window_event_listener(WindowEventListener listener) = 0;
  virtual void add_menu_event_listener(MenuEventListener listener) = 0;

  // Runs the application with the context. The set-up hook runs on the main thread before any window
  // exists; a failed set-up is reported by the shell on standard error and ends the loop with exit code 1.
  // Returns the exit code when the loop ended (0 after the last window closed or exit(0)), or the shell's
  // text when the application could not be built or run.
  [[nodiscard]] virtual std::expected<int, std::string> run(AppContext context) = 0;

 protected:
  virtual bool manage_erased(std::type_index type, std::shared_ptr<void> value) = 0;
};

// Makes the shell's application builder; given to the program's start-up by the entry point.
using BuilderFactory = std::function<std::unique_ptr<ApplicationBuilder>()>;

}  // namespace shell
