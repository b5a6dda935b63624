// Start-up and assembly: builds the application context, assembles the shell around the program's
// handlers in one fixed order, and hands the main thread to the shell's event loop.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <memory>

#include <nlohmann/json.hpp>

#include "desktop_menu/menu_state.h"
#include "shell/shell.h"

// The exit code of a start that failed: the context could not be built, or the shell could not run.
inline constexpr int k_exit_start_failure = 101;
// The stack of the thread that builds the application context.
inline constexpr std::size_t k_context_stack_size = 8 * 1024 * 1024;

inline constexpr std::string_view k_thread_failed = "unable to create thread with 8MiB stack";
inline constexpr std::string_view k_context_failed = "the application context failed during its creation";
inline constexpr std::string_view k_could_not_start = "could not start Halvix Desktop";

// The program: builds the context, assembles the application with a builder from `make_builder`, and
// runs it. Returns the process's exit code: 0 when the application ended normally, 101 when it could not
// start. Messages of a failed start go to standard error.
[[nodiscard]] int run_program(const shell::BuilderFactory& make_builder);

// The update switch: whether the configuration's plugin settings (service name to that service's
// settings) hold an "updater" entry, whatever its value.
[[nodiscard]] bool update_service_wanted(const nlohmann::json& plugin_settings);

// The menu's state as start-up registers it: no zoom steps, an empty action queue, no update check
// running, and the program's launcher window, notifications and caller check for the menu to use.
[[nodiscard]] std::shared_ptr<desktop_menu::MenuState> make_menu_state();

// Assembles the application in its fixed order: the shared state, the services (the update service
// only when the plugin settings want it), then the handlers. The builder is run afterwards.
void assemble_application(shell::ApplicationBuilder& builder, const nlohmann::json& plugin_settings);

// The set-up hook, run once on the main thread when the application has finished launching.
[[nodiscard]] std::expected<void, std::string> setup_application(shell::App& app);

// A second launch while the program runs: brings up the launcher; its arguments are not looked at.
void on_second_instance(shell::App& app, std::vector<std::string> arguments, std::string working_directory);

// A menu selection, handed to the menu's actions by its item id.
void forward_menu_event(shell::App& app, const shell::MenuEvent& event);

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it. Fails with
// k_thread_failed and the system's error when the thread cannot be made; a failure that `work` throws
// is written to standard error and becomes the text of the returned failure.
[[nodiscard]] std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_size,
                                                                        const std::function<void()>& work);
