#include "desktop_menu/updates.h"

#include <exception>
#include <utility>
#include <variant>

#include "desktop_menu/menu_state.h"

namespace desktop_menu {

namespace {

// The service of this build: the configuration carries no feed address and no signing key, so there is
// nothing it could ask and nothing it could trust. The text only ever reaches the failure outcome, which
// shows a sentence of its own.
class FeedlessUpdateService final : public UpdateService {
 public:
  std::expected<std::unique_ptr<Updater>, std::string> updater(shell::App&) override {
    return std::unexpected(std::string("no update feed is configured for this build"));
  }
};

struct Installed {
  std::string version;
};
struct NoUpdate {};
struct Failed {};
using Outcome = std::variant<Installed, NoUpdate, Failed>;

// Obtain the updater, ask the feed, and install what it offers. Every failure, whatever its cause, is
// the one failure outcome: the user can only try again later, and the service's text would not help.
Outcome check_and_install(shell::App& app, UpdateService& service) {
  auto updater = service.updater(app);
  if (!updater || !*updater) return Failed{};
  auto offered = (*updater)->check();
  if (!offered) return Failed{};
  if (!*offered) return NoUpdate{};
  std::string version = (*offered)->version();
  // Nobody watches the download, so its progress goes nowhere.
  auto installed = (*offered)->download_and_install([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  if (!installed) return Failed{};
  return Installed{std::move(version)};
}

void report(shell::App& app, CheckMode mode, const Outcome& outcome) {
  if (mode == CheckMode::background) {
    // At start-up only an installed update is worth interrupting the user for.
    if (std::holds_alternative<Installed>(outcome)) {
      show_notification(app, std::string(k_updated_notification_title), std::string(k_updated_notification_body));
    }
    return;
  }
  if (const auto* installed = std::get_if<Installed>(&outcome)) {
    request(app, LauncherAction::Message{std::string(k_update_installed_title),
                                         update_installed_text(installed->version)});
  } else if (std::holds_alternative<NoUpdate>(outcome)) {
    message(app, std::string(k_updates_title), std::string(k_up_to_date));
  } else {
    message(app, std::string(k_updates_title), std::string(k_update_failed));
  }
}

}  // namespace

std::string update_installed_text(std::string_view version) {
  return "Restart Halvix Desktop to use version " + std::string(version) + ".";
}

std::shared_ptr<UpdateService> default_update_service() { return std::make_shared<FeedlessUpdateService>(); }

void check_updates(shell::App& app, CheckMode mode) { check_updates(app, mode, default_update_service()); }

void check_updates(shell::App& app, CheckMode mode, std::shared_ptr<UpdateService> service) {
  const bool interactive = mode == CheckMode::interactive;
  // 1. Without the update service there is nothing to ask; only a user who asked is told so.
  if (!app.has_updater()) {
    if (interactive) message(app, std::string(k_updates_title), std::string(k_no_update_feed));
    return;
  }
  auto state = app.state<MenuState>();
  if (!state) return;
  // 2. One exchange, so that of two callers exactly one sees false and starts a check.
  if (state->update_check_running.exchange(true)) {
    if (interactive) message(app, std::string(k_updates_title), std::string(k_update_check_running));
    return;
  }
  // 3. The task keeps the service and the state alive for as long as it runs; nobody waits for it.
  app.spawn([&app, mode, service = std::move(service)] { run_update_check(app, mode, service); });
}

void run_update_check(shell::App& app, CheckMode mode, const std::shared_ptr<UpdateService>& service) {
  Outcome outcome = Failed{};
  try {
    if (service) outcome = check_and_install(app, *service);
  } catch (const std::exception&) {
    // A service that throws has failed like any other; the flag below must still be cleared, or no
    // check could ever start again in this run.
    outcome = Failed{};
  } catch (...) {
    outcome = Failed{};
  }
  // Cleared before the report, so a user who reads "could not check" can try again at once.
  if (auto state = app.state<MenuState>()) state->update_check_running.store(false);
  report(app, mode, outcome);
}

}  // namespace desktop_menu
