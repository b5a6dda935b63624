// The launcher window, the program's home, and desktop notifications.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"

class Store;

inline constexpr std::string_view k_launcher_label = "launcher";
inline constexpr std::string_view k_launcher_page = "/index.html";
inline constexpr std::string_view k_launcher_title = "Halvix Desktop";
inline constexpr shell::Size k_launcher_size{1080, 748};
inline constexpr shell::Size k_launcher_min_size{680, 520};

// Tells the launcher page that the list of institutions changed outside this copy of the program.
inline constexpr std::string_view k_institutions_changed_event = "institutions-changed";

// Brings up the launcher window: builds it when there is none, otherwise unminimizes, shows and focuses
// it, in that order, stopping at the first operation that fails. The page is never reloaded. Callable from
// any thread.
[[nodiscard]] std::expected<shell::WindowPtr, std::string> launcher(shell::App& app);

// Keeps the launcher on the application's own pages: only the asset origin's scheme and host are allowed,
// whatever the port, path, query or fragment.
[[nodiscard]] shell::NavigationDecision launcher_navigation_filter(const std::string& url);

// The launcher page opens no window.
[[nodiscard]] shell::NewWindowResponse launcher_new_window_handler(const std::string& url,
                                                                   const shell::WindowFeatures& features);

// Shows a desktop notification with this title and body. Nothing could report a failure to show it, so a
// failure is dropped. Callable from any thread.
void notify(shell::App& app, const std::string& title, const std::string& body);

// Keeps the launcher page's list live while other copies of the program (other logins of the same user)
// change it: watches the store's "institutions.json" and, each time it holds another list than the one this
// copy knows, sends k_institutions_changed_event to the launcher window. This copy's own changes send
// nothing, since the page lists again after each of its own commands. Fails when the file cannot be
// watched; the page then sees other copies' changes at its next listing, as before.
[[nodiscard]] std::expected<void, std::string> follow_institutions_file(shell::App& app, std::shared_ptr<Store> store);
