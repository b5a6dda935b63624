// The menu module's shared state and the queue of launcher actions.
//
// The native menu and the update check never talk to the launcher page directly. They append a
// `LauncherAction` to the queue in `MenuState`, bring up the launcher window and send it
// "desktop-menu-action"; the page then pulls the whole queue with the command `take_menu_actions`. An
// action therefore survives a page that is still loading or an event that nobody heard.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell.h"

namespace desktop_menu {

// The event that tells the launcher page to take the queue. It carries no payload.
inline constexpr std::string_view k_menu_action_event = "desktop-menu-action";

// The failure text of a lock that an operation left in an unknown state.
inline constexpr std::string_view k_poisoned_lock = "poisoned lock: another task failed inside";

// One message from the menu side to the launcher page. It is only ever written (as JSON), never read.
class LauncherAction {
 public:
  // Opens the profile editor for a new institution.
  struct Add {
    friend bool operator==(const Add&, const Add&) = default;
  };
  // Opens the institution switcher.
  struct Switch {
    friend bool operator==(const Switch&, const Switch&) = default;
  };
  // Focuses the directory heading.
  struct Manage {
    friend bool operator==(const Manage&, const Manage&) = default;
  };
  // Shows a title and a text in the page's status panel.
  struct Message {
    std::string title;
    std::string message;
    friend bool operator==(const Message&, const Message&) = default;
  };
  using Variant = std::variant<Add, Switch, Manage, Message>;

  // Implicit on purpose: `request(app, LauncherAction::Add{})` reads as what it does.
  LauncherAction(Add value) : m_value(value) {}
  LauncherAction(Switch value) : m_value(value) {}
  LauncherAction(Manage value) : m_value(value) {}
  LauncherAction(Message value) : m_value(std::move(value)) {}

  [[nodiscard]] const Variant& value() const { return m_value; }

  // {"kind":"add"}, {"kind":"switch"}, {"kind":"manage"} or {"kind":"message","title":…,"message":…},
  // with the keys in exactly that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;

  friend bool operator==(const LauncherAction&, const LauncherAction&) = default;

 private:
  Variant m_value;
};

// Compact JSON array of the actions, oldest first ("[]" for none).
[[nodiscard]] std::string to_json(const std::vector<LauncherAction>& actions);

// What the menu needs of the program above it. The program hands these over when it makes `MenuState`, so
// that this layer reaches the launcher window, desktop notifications and the launcher commands' caller
// check without depending on the program's own code.
struct Program {
  // The label of the launcher window, where "desktop-menu-action" goes.
  std::string launcher_label;
  // Brings up the launcher window: builds it when there is none, otherwise unminimizes, shows and focuses
  // it. Callable from any thread.
  std::function<std::expected<shell::WindowPtr, std::string>(shell::App&)> launcher;
  // Shows a desktop notification with a title and a body; a failure is dropped. Callable from any thread.
  std::function<void(shell::App&, const std::string&, const std::string&)> notify;
  // Whether the window with this label may use a launcher command; the failure is the message.
  std::function<std::expected<void, std::string>(std::string_view)> check_caller;
};

// Zoom step per window label; a window without an entry is at step 0 (100 %).
using ZoomLevels = std::map<std::string, std::int32_t, std::less<>>;

// The menu module's application-wide state, registered with the shell at start-up and kept until the
// process ends. Each of its two lists has a mutex of its own, and no code path holds both at once: the
// accessors below take one lock for the length of one call and never call out to anything else.
//
// A lock is "poisoned" when the work done under it failed part-way (it threw): nobody can tell what
// state that work left behind, so from then on every access refuses with k_poisoned_lock.
class MenuState {
 public:
  explicit MenuState(Program program) : m_program(std::move(program)) {}

  // Fixed when the state is made, so it is read without a lock.
  [[nodiscard]] const Program& program() const { return m_program; }

  // Runs `work(levels)` under the zoom lock and returns its result. Fails with k_poisoned_lock, without
  // running `work`, when the lock is poisoned; an exception out of `work` poisons the lock and fails
  // likewise. `work` may call the shell (the zoom action sets the web view's zoom under this lock) but
  // must not queue a launcher action.
  template <class Work>
  auto with_zoom_levels(Work&& work) -> std::expected<std::invoke_result_t<Work&, ZoomLevels&>, std::string> {
    return guarded(m_zoom_mutex, m_zoom_poisoned, m_zoom_levels, std::forward<Work>(work));
  }

  // Same contract for the queue of pending actions (oldest first). Used by `request` and
  // `take_menu_actions`; anything else should go through them.
  template <class Work>
  auto with_pending_actions(Work&& work)
      -> std::expected<std::invoke_result_t<Work&, std::vector<LauncherAction>&>, std::string> {
    return guarded(m_actions_mutex, m_actions_poisoned, m_pending_actions, std::forward<Work>(work));
  }

  // True while an update check task runs; set by one atomic exchange so that only one check starts.
  std::atomic<bool> update_check_running{false};

 private:
  template <class Mutex, class Data, class Work>
  static auto guarded(Mutex& mutex, bool& poisoned, Data& data, Work&& work)
      -> std::expected<std::invoke_result_t<Work&, Data&>, std::string> {
    using Result = std::invoke_result_t<Work&, Data&>;
    std::lock_guard lock(mutex);
    if (poisoned) return std::unexpected(std::string(k_poisoned_lock));
    try {
      if constexpr (std::is_void_v<Result>) {
        work(data);
        return {};
      } else {
        return work(data);
      }
    } catch (...) {
      poisoned = true;
      return std::unexpected(std::string(k_poisoned_lock));
    }
  }

  const Program m_program;

  std::mutex m_zoom_mutex;
  bool m_zoom_poisoned = false;
  ZoomLevels m_zoom_levels;

  std::mutex m_actions_mutex;
  bool m_actions_poisoned = false;
  std::vector<LauncherAction> m_pending_actions;
};

// Brings up the launcher window through the program's operation; false when it could not be, or when
// `MenuState` (which holds the operation) is not registered. Callable from any thread.
bool bring_up_launcher(shell::App& app);

// Shows a desktop notification through the program's operation; dropped when `MenuState` is not
// registered. Callable from any thread.
void show_notification(shell::App& app, const std::string& title, const std::string& body);

// Queues `action`, brings up the launcher window and sends it "desktop-menu-action". Reports nothing:
// a poisoned queue discards the action; a launcher that cannot be brought up suppresses the event (the
// action waits in the queue for the page's next take); a failed event send is ignored. Callable from
// any thread; needs `MenuState` registered (without it nothing happens: the state holds the queue and
// the way to the launcher).
void request(shell::App& app, LauncherAction action);

// Queues a status message for the launcher page's status panel, as `request` does.
void message(shell::App& app, const std::string& title, const std::string& text);

// The command `take_menu_actions`: only the launcher window may take the queue. Hands over the whole
// queue, oldest first, and leaves it empty; fails with k_poisoned_lock, keeping the queue, when the
// lock is poisoned.
[[nodiscard]] std::expected<std::vector<LauncherAction>, std::string> take_menu_actions(
    std::string_view window_label, MenuState& state);

// The dispatcher's body for `take_menu_actions`: finds `MenuState`, takes the queue and replies with
// its JSON array, or rejects with the message. The dispatcher checks the caller before it gets here.
void run_take_menu_actions(shell::App& app, const shell::CommandInvocation& call);

}  // namespace desktop_menu
