#include "main/commands.h"

#include <array>
#include <optional>

#include "desktop_menu/menu_state.h"
#include "main/link.h"
#include "main/launcher.h"
#include "main/institution_commands.h"

namespace {

enum class Command { list, save, connect, remove, take_link, take_menu_actions };

struct CommandName {
  std::string_view name;
  Command command;
};

constexpr std::array<CommandName, 6> k_commands{{
    {"list", Command::list},
    {"save", Command::save},
    {"connect", Command::connect},
    {"remove", Command::remove},
    {"take_link", Command::take_link},
    {"take_menu_actions", Command::take_menu_actions},
}};

// Names are matched byte for byte, so "List", "take-link" and "lists" are not commands.
std::optional<Command> find_command(std::string_view name) {
  for (const CommandName& entry : k_commands) {
    if (entry.name.size() == name.size() && entry.name == name) return entry.command;
  }
  return std::nullopt;
}

void run_list(shell::App& app, const shell::CommandInvocation& call) {
  auto state = app.require_state<StoreState>();
  if (!state) return call.reject(state.error());
  auto profiles = list(call.window_label, **state);
  if (!profiles) return call.reject(profiles.error());
  call.resolve_json_text(to_json(*profiles));
}

void run_remove(shell::App& app, const shell::CommandInvocation& call) {
  auto state = app.require_state<StoreState>();
  if (!state) return call.reject(state.error());
  auto id = shell::decode_uuid(call, "id");
  if (!id) return call.reject(id.error());
  auto removed = remove(app, call.window_label, **state, *id);
  if (!removed) return call.reject(removed.error());
  call.resolve(nullptr);
}

void run_take_link(shell::App& app, const shell::CommandInvocation& call) {
  auto slot = app.require_state<Link>();
  if (!slot) return call.reject(slot.error());
  auto id = take_link(call.window_label, **slot);
  if (!id) return call.reject(id.error());
  call.resolve(*id ? shell::Json(id->value().to_string()) : shell::Json(nullptr));
}

void run_save(shell::App& app, const shell::CommandInvocation& call) {
  auto state = app.require_state<StoreState>();
  if (!state) return call.reject(state.error());
  auto address = shell::decode_string(call, "address");
  if (!address) return call.reject(address.error());
  auto id = shell::decode_optional_uuid(call, "id");
  if (!id) return call.reject(id.error());
  auto saved = save(app, call.window_label, **state, *address, *id);
  if (!saved) return call.reject(saved.error());
  call.resolve_json_text(to_json(*saved));
}

void run_connect(shell::App& app, const shell::CommandInvocation& call) {
  auto state = app.require_state<StoreState>();
  if (!state) return call.reject(state.error());
  auto id = shell::decode_uuid(call, "id");
  if (!id) return call.reject(id.error());
  auto connected = connect(app, call.window_label, **state, *id);
  if (!connected) return call.reject(connected.error());
  call.resolve(nullptr);
}

// No exception may leave a command for the shell's C callbacks; one that escapes a body becomes the
// call's failure reply with the exception's own text.
template <class Body>
void guarded(const shell::CommandInvocation& call, Body&& body) noexcept {
  try {
    body();
  } catch (const std::exception& failure) {
    call.reject(error(failure));
  } catch (...) {
    call.reject("unknown failure");
  }
}

}  // namespace

std::expected<void, std::string> check_caller(std::string_view window_label) {
  if (window_label != k_launcher_label) return std::unexpected(std::string(k_launcher_only));
  return {};
}

std::expected<std::shared_ptr<Store>, std::string> check_store(const StoreState& state) {
  if (!state) return std::unexpected(state.error());
  return *state;
}

std::expected<Profiles, std::string> list(std::string_view window_label, const StoreState& state) {
  if (auto allowed = check_caller(window_label); !allowed) return std::unexpected(allowed.error());
  auto store = check_store(state);
  if (!store) return std::unexpected(store.error());
  return (*store)->snapshot();
}

bool dispatch_command(shell::App& app, const shell::CommandInvocation& invocation) {
  const auto command = find_command(invocation.command);
  if (!command) return false;
  switch (*command) {
    case Command::list:
      guarded(invocation, [&] { run_list(app, invocation); });
      break;
    case Command::take_link:
      guarded(invocation, [&] { run_take_link(app, invocation); });
      break;
    case Command::take_menu_actions:
      // The caller is checked before anything else, as for every launcher command, so a page outside the
      // launcher learns nothing about the application's state.
      guarded(invocation, [&] {
        if (auto allowed = check_caller(invocation.window_label); !allowed) return invocation.reject(allowed.error());
        desktop_menu::run_take_menu_actions(app, invocation);
      });
      break;
    case Command::save:
    case Command::connect:
    case Command::remove: {
      // These change the list and may wait for another copy's change (save and connect also wait on the
      // network): they run on the worker runtime, so that no window stops answering meanwhile, and answer
      // when they finish. The task keeps its own copy of the invocation, whose reply channel it then owns.
      const Command which = *command;
      app.spawn([&app, call = invocation, which] {
        guarded(call, [&] {
          switch (which) {
            case Command::save:
              return run_save(app, call);
            case Command::connect:
              return run_connect(app, call);
            default:
              return run_remove(app, call);
          }
        });
      });
      break;
    }
  }
  return true;
}
