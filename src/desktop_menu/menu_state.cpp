#include "desktop_menu/menu_state.h"

namespace desktop_menu {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

nlohmann::ordered_json LauncherAction::to_json() const {
  // An ordered object keeps "kind" first, as the page's reader of the queue expects to see it.
  return std::visit(Overloaded{
                        [](const Add&) { return nlohmann::ordered_json{{"kind", "add"}}; },
                        [](const Switch&) { return nlohmann::ordered_json{{"kind", "switch"}}; },
                        [](const Manage&) { return nlohmann::ordered_json{{"kind", "manage"}}; },
                        [](const Message& text) {
                          nlohmann::ordered_json json;
                          json["kind"] = "message";
                          json["title"] = text.title;
                          json["message"] = text.message;
                          return json;
                        },
                    },
                    m_value);
}

std::string to_json(const std::vector<LauncherAction>& actions) {
  auto array = nlohmann::ordered_json::array();
  for (const LauncherAction& action : actions) array.push_back(action.to_json());
  // The texts come from the program, but a message may quote something the user typed; text that is
  // not valid UTF-8 is replaced rather than allowed to fail the whole reply.
  return array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool bring_up_launcher(shell::App& app) {
  auto state = app.state<MenuState>();
  return state && state->program().launcher && state->program().launcher(app).has_value();
}

void show_notification(shell::App& app, const std::string& title, const std::string& body) {
  auto state = app.state<MenuState>();
  if (state && state->program().notify) state->program().notify(app, title, body);
}

void request(shell::App& app, LauncherAction action) {
  auto state = app.state<MenuState>();
  if (!state) return;
  // 1. Queue it. The lock covers only the append: it is never held while the launcher is raised or the
  // event is sent, because both may wait for the main thread, where the page takes the queue.
  // A poisoned queue discards the action; raising the launcher still shows the user something.
  (void)state->with_pending_actions([&](std::vector<LauncherAction>& pending) {
    pending.push_back(std::move(action));
  });
  // 2. Bring up the launcher. When it cannot be, nobody is there to hear the event; the action waits
  // in the queue for the page's next take.
  if (!bring_up_launcher(app)) return;
  // 3. Tell the page. An event it does not hear is not lost work: the page takes the queue when it loads.
  (void)app.emit_to(state->program().launcher_label, k_menu_action_event, nullptr);
}

void message(shell::App& app, const std::string& title, const std::string& text) {
  request(app, LauncherAction::Message{title, text});
}

std::expected<std::vector<LauncherAction>, std::string> take_menu_actions(std::string_view window_label,
                                                                          MenuState& state) {
  if (auto allowed = state.program().check_caller(window_label); !allowed) return std::unexpected(allowed.error());
  return state.with_pending_actions([](std::vector<LauncherAction>& pending) {
    std::vector<LauncherAction> taken;
    taken.swap(pending);
    return taken;
  });
}

void run_take_menu_actions(shell::App& app, const shell::CommandInvocation& call) {
  auto state = app.require_state<MenuState>();
  if (!state) return call.reject(state.error());
  auto taken = take_menu_actions(call.window_label, **state);
  if (!taken) return call.reject(taken.error());
  call.resolve_json_text(to_json(*taken));
}

}  // namespace desktop_menu
