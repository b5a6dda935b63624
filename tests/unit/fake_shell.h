// A fake of the shell interface for unit tests: it keeps windows by label, records every window
// operation, event, notification and reply in order, runs worker tasks only when the test says so, and
// fails any operation it is told to fail.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace fake {

// The shared log of one fake application: "launcher:unminimize", "build:launcher", "emit:launcher:desktop-link",
// "notify:Title|Body", in the order they happened.
struct Log {
  std::vector<std::string> entries;
  // Operations to fail, by their log text ("launcher:show", "build:launcher", "emit:launcher:desktop-link",
  // "notify"). A failing operation is still logged, so a test sees that it was attempted.
  std::map<std::string, std::string, std::less<>> failures;

  std::expected<void, std::string> record(std::string entry, std::string_view failure_key) {
    entries.push_back(std::move(entry));
    if (auto it = failures.find(failure_key); it != failures.end()) return std::unexpected(it->second);
    return {};
  }
};

class Window : public shell::Window {
 public:
  Window(shell::WindowSpec spec, std::shared_ptr<Log> log) : m_spec(std::move(spec)), m_log(std::move(log)) {}

  [[nodiscard]] const shell::WindowSpec& spec() const { return m_spec; }
  bool minimized = false;
  bool visible = true;
  bool focused = false;
  bool maximized = false;
  bool fullscreen = false;
  // Every zoom factor applied, in order (a failed one included).
  std::vector<double> zooms;
  // The application that made the window (set by App::add_window).
  shell::App* app = nullptr;

  shell::App* application() const override { return app; }

  const std::string& label() const override { return m_spec.label; }
  std::expected<std::string, std::string> title() const override { return m_spec.title; }
  std::expected<std::string, std::string> url() const override { return m_spec.url; }
  std::expected<shell::Size, std::string> inner_size() const override {
    return m_spec.inner_size.value_or(shell::Size{});
  }
  std::expected<bool, std::string> is_focused() const override { return query("is_focused", focused); }
  std::expected<bool, std::string> is_visible() const override { return visible; }
  std::expected<bool, std::string> is_minimized() const override { return minimized; }
  std::expected<bool, std::string> is_maximized() const override { return query("is_maximized", maximized); }
  std::expected<bool, std::string> is_fullscreen() const override { return query("is_fullscreen", fullscreen); }

  std::expected<void, std::string> show() override { return op("show", [&] { visible = true; }); }
  std::expected<void, std::string> unminimize() override { return op("unminimize", [&] { minimized = false; }); }
  std::expected<void, std::string> set_focus() override { return op("set_focus", [&] { focused = true; }); }
  std::expected<void, std::string> close() override { return op("close"); }
  std::expected<void, std::string> destroy() override { return op("destroy"); }
  std::expected<void, std::string> minimize() override { return op("minimize", [&] { minimized = true; }); }
  std::expected<void, std::string> maximize() override { return op("maximize", [&] { maximized = true; }); }
  std::expected<void, std::string> unmaximize() override { return op("unmaximize", [&] { maximized = false; }); }
  std::expected<void, std::string> set_fullscreen(bool on) override {
    return op(on ? "fullscreen" : "unfullscreen", [&, on] { fullscreen = on; });
  }
  std::expected<void, std::string> reload() override { return op("reload"); }
  std::expected<void, std::string> print() override { return op("print"); }
  std::expected<void, std::string> set_zoom(double factor) override {
    zooms.push_back(factor);
    return op("set_zoom");
  }
  std::expected<void, std::string> navigate(const std::string&) override { return op("navigate"); }
  std::expected<void, std::string> evaluate_script(const std::string&) override { return op("evaluate_script"); }
  std::expected<void, std::string> with_native(std::function<void(void*, void*)>) override {
    return op("with_native");
  }

 private:
  // State queries are not logged; they fail when "<label>:<query>" is among the failures.
  std::expected<bool, std::string> query(std::string_view name, bool value) const {
    const std::string key = m_spec.label + ":" + std::string(name);
    if (auto it = m_log->failures.find(key); it != m_log->failures.end()) return std::unexpected(it->second);
    return value;
  }

  std::expected<void, std::string> op(std::string_view name, const std::function<void()>& effect = {}) {
    const std::string key = m_spec.label + ":" + std::string(name);
    auto done = m_log->record(key, key);
    if (done && effect) effect();
    return done;
  }

  shell::WindowSpec m_spec;
  std::shared_ptr<Log> m_log;
};

class App : public shell::App {
 public:
  std::shared_ptr<Log> log = std::make_shared<Log>();
  std::vector<std::function<void()>> pending_tasks;  // spawned, not yet run
  std::stop_source ending_source;                     // the application ending, when a test says so
  std::optional<std::vector<std::string>> launch_url_list;
  std::function<void(shell::App&, std::vector<std::string>)> open_urls_listener;
  // The files watched, each with its listener, which a test calls as the shell would after a change.
  std::vector<std::pair<std::filesystem::path, std::function<void(shell::App&)>>> file_watches;

  void fail(std::string operation, std::string message) { log->failures[std::move(operation)] = std::move(message); }

  // Runs the spawned tasks, including those they spawn, in order.
  void run_tasks() {
    while (!pending_tasks.empty()) {
      auto task = std::move(pending_tasks.front());
      pending_tasks.erase(pending_tasks.begin());
      task();
    }
  }

  std::shared_ptr<Window> window(std::string_view label) const {
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second;
  }
  // Adds a window as if it had been built earlier, without logging it.
  std::shared_ptr<Window> add_window(std::string label) {
    shell::WindowSpec spec;
    spec.label = std::move(label);
    return add_window(std::move(spec));
  }
  std::shared_ptr<Window> add_window(shell::WindowSpec spec) {
    auto made = std::make_shared<Window>(std::move(spec), log);
    made->app = this;
    m_windows[made->label()] = made;
    m_order.push_back(made->label());
    return made;
  }
  void remove_window(std::string_view label) {
    m_windows.erase(m_windows.find(label));
    std::erase(m_order, std::string(label));
  }

  std::expected<shell::WindowPtr, std::string> build_window(shell::WindowSpec spec) override {
    const std::string key = "build:" + spec.label;
    if (auto done = log->record(key, key); !done) return std::unexpected(done.error());
    if (m_windows.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " exists");
    return add_window(std::move(spec));
  }
  // Logged as "release_data_store:<the 32 hexadecimal digits of the identifier>".
  void release_data_store(const std::array<std::uint8_t, 16>& id) override {
    static constexpr char digits[] = "0123456789abcdef";
    std::string entry = "release_data_store:";
    for (auto byte : id) {
      entry += digits[byte >> 4];
      entry += digits[byte & 0xF];
    }
    (void)log->record(std::move(entry), "release_data_store");
  }
  shell::WindowPtr get_window(std::string_view label) const override { return window(label); }
  std::vector<shell::WindowPtr> windows() const override {
    std::vector<shell::WindowPtr> out;
    for (const auto& label : m_order) out.push_back(m_windows.at(label));
    return out;
  }

  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                           const shell::Json& payload) override {
    const std::string key = "emit:" + std::string(label) + ":" + std::string(event);
    auto done = log->record(key + ":" + payload.dump(), key);
    if (!done) return done;
    if (!m_windows.contains(label)) return std::unexpected("no window labelled " + std::string(label));
    return {};
  }

  std::expected<void, std::string> run_on_main_thread(std::function<void()> task) override {
    task();
    return {};
  }
  std::expected<void, std::string> post_to_main_thread(std::function<void()> task) override {
    pending_tasks.push_back(std::move(task));
    return {};
  }
  bool on_main_thread() const override { return true; }
  void spawn(std::function<void()> task) override { pending_tasks.push_back(std::move(task)); }
  std::stop_token ending() const override { return ending_source.get_token(); }

  std::expected<std::filesystem::path, std::string> local_data_dir() const override { return data_dir; }
  std::expected<std::filesystem::path, std::string> cache_dir() const override { return data_dir / "cache"; }
  std::expected<std::filesystem::path, std::string> download_dir() const override { return data_dir / "downloads"; }

  std::expected<void, std::string> show_notification(const std::string& title, const std::string& body) override {
    return log->record("notify:" + title + "|" + body, "notify");
  }

  std::expected<std::optional<std::vector<std::string>>, std::string> launch_urls() const override {
    return launch_url_list;
  }
  void on_open_urls(std::function<void(shell::App&, std::vector<std::string>)> listener) override {
    open_urls_listener = std::move(listener);
  }
  // Logged as "watch_file:<path>"; failure key "watch_file".
  std::expected<void, std::string> watch_file(const std::filesystem::path& path,
                                              std::function<void(shell::App&)> listener) override {
    if (auto done = log->record("watch_file:" + path.string(), "watch_file"); !done) return done;
    file_watches.emplace_back(path, std::move(listener));
    return {};
  }

  // The menu service: the installed bar and the enabled state of its custom items. Logged as
  // "install_menu", "set_windows_menu:<title>", "set_help_menu:<title>", "menu:<id>:enable" or
  // "menu:<id>:disable" and "open_in_browser:<url>"; failure keys "install_menu", "set_windows_menu",
  // "set_help_menu", "menu_item:<id>", "menu:<id>" and "open_in_browser".
  class MenuItem : public shell::MenuItemHandle {
   public:
    MenuItem(std::string id, bool enabled, std::shared_ptr<Log> log)
        : m_id(std::move(id)), m_log(std::move(log)), enabled(enabled) {}
    const std::string& id() const override { return m_id; }
    std::expected<bool, std::string> is_enabled() const override { return enabled; }
    std::expected<void, std::string> set_enabled(bool on) override {
      auto done = m_log->record("menu:" + m_id + (on ? ":enable" : ":disable"), "menu:" + m_id);
      if (done) enabled = on;
      return done;
    }

   private:
    std::string m_id;
    std::shared_ptr<Log> m_log;

   public:
    bool enabled;
  };
  std::optional<shell::MenuBar> menu;
  std::map<std::string, std::shared_ptr<MenuItem>, std::less<>> menu_items;

  std::expected<void, std::string> install_menu(const shell::MenuBar& bar) override {
    if (auto done = log->record("install_menu", "install_menu"); !done) return done;
    menu = bar;
    menu_items.clear();
    for (const auto& submenu : bar.submenus) {
      for (const auto& entry : submenu.entries) {
        if (const auto* item = std::get_if<shell::MenuItemSpec>(&entry)) {
          menu_items[item->id] = std::make_shared<MenuItem>(item->id, item->enabled, log);
        }
      }
    }
    return {};
  }
  std::expected<void, std::string> set_windows_menu(std::string_view title) override {
    return log->record("set_windows_menu:" + std::string(title), "set_windows_menu");
  }
  std::expected<void, std::string> set_help_menu(std::string_view title) override {
    return log->record("set_help_menu:" + std::string(title), "set_help_menu");
  }
  std::expected<shell::MenuItemPtr, std::string> menu_item(std::string_view id) const override {
    if (auto it = log->failures.find("menu_item:" + std::string(id)); it != log->failures.end()) {
      return std::unexpected(it->second);
    }
    auto it = menu_items.find(id);
    if (it == menu_items.end()) return std::unexpected("no menu item " + std::string(id));
    return it->second;
  }
  std::expected<void, std::string> open_in_browser(const std::string& url) override {
    return log->record("open_in_browser:" + url, "open_in_browser");
  }

  std::string version() const override { return "0.1.9"; }
  bool has_updater() const override { return updater; }
  // Whether the update service counts as added at start-up (the shipped configuration adds none).
  bool updater = false;
  void exit(int code) override { exit_code = code; }

  std::filesystem::path data_dir = "/nonexistent/halvix-fake";
  std::optional<int> exit_code;

 protected:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) override {
    return m_state.emplace(type, std::move(value)).second;
  }
  std::shared_ptr<void> state_erased(std::type_index type) const override {
    auto it = m_state.find(type);
    return it == m_state.end() ? nullptr : it->second;
  }

 private:
  std::map<std::string, std::shared_ptr<Window>, std::less<>> m_windows;
  std::vector<std::string> m_order;
  std::map<std::type_index, std::shared_ptr<void>> m_state;
};

// Collects the replies sent through one invocation.
class Reply : public shell::ReplyChannel {
 public:
  struct Sent {
    bool ok;
    std::string text;  // JSON text of a success, message of a failure
  };
  std::vector<Sent> sent;

  void resolve(std::string json) override { sent.push_back({true, std::move(json)}); }
  void reject(std::string message) override { sent.push_back({false, std::move(message)}); }
};

// An invocation whose replies land in the returned Reply.
inline std::pair<shell::CommandInvocation, std::shared_ptr<Reply>> invocation(
    std::string command, std::string window_label, shell::Json arguments = shell::Json::object()) {
  auto reply = std::make_shared<Reply>();
  shell::CommandInvocation call{std::move(command), std::move(arguments), std::move(window_label), reply};
  return {std::move(call), reply};
}

}  // namespace fake
