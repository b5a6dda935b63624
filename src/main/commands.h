// The launcher page's commands: the dispatcher the shell hands every page call to, the caller and store
// checks that every command body starts with, and `list`.
#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "main/records.h"
#include "main/store.h"
#include "shell/shell.h"

// The shared state registered at set-up: the loaded store, or the message that explains why loading
// failed. Commands that need the store answer with that message.
using StoreState = std::expected<std::shared_ptr<Store>, std::string>;

inline constexpr std::string_view k_launcher_only = "This action is only available in the institution launcher.";

// Takes one page call. Returns false for a name that is none of the six commands (the shell then
// answers with its own text); otherwise replies exactly once: at once for list, take_link and
// take_menu_actions, later from a task on the worker runtime for save, connect and remove. `app` must
// outlive the tasks, as the running application does.
[[nodiscard]] bool dispatch_command(shell::App& app, const shell::CommandInvocation& invocation);

// Only the window labelled "launcher" may use a command.
[[nodiscard]] std::expected<void, std::string> check_caller(std::string_view window_label);
// The store, or a copy of the message of its failed load.
[[nodiscard]] std::expected<std::shared_ptr<Store>, std::string> check_store(const StoreState& state);

// The command `list`: the institutions to show, and `last`.
[[nodiscard]] std::expected<Profiles, std::string> list(std::string_view window_label, const StoreState& state);

// The display text of a library failure, passed on unchanged with nothing of the program's own added.
[[nodiscard]] inline std::string error(const std::exception& failure) { return failure.what(); }
