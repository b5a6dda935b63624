// Update checks: once in the background at every start, and on demand from the Help menu. At most one
// check runs at a time. A background check stays silent unless it installed an update; an interactive
// check reports every outcome in the launcher page.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace desktop_menu {

// Whether the user asked for the check (every outcome is reported) or start-up did (only an installed
// update is, by a desktop notification).
enum class CheckMode { background, interactive };

inline constexpr std::string_view k_updates_title = "Desktop updates";
inline constexpr std::string_view k_no_update_feed =
    "This build has no update feed. Install a newer build from your desktop publisher when available.";
inline constexpr std::string_view k_update_check_running = "An update check is already running.";
inline constexpr std::string_view k_update_failed =
    "Could not check for or install an update. Check your connection and try again.";
inline constexpr std::string_view k_up_to_date = "You\u2019re using the latest available version.";
inline constexpr std::string_view k_update_installed_title = "Update installed";
inline constexpr std::string_view k_updated_notification_title = "Halvix Desktop updated";
inline constexpr std::string_view k_updated_notification_body = "Restart the app to use the new version.";

// "Restart Halvix Desktop to use version <version>."
[[nodiscard]] std::string update_installed_text(std::string_view version);

// ---------------------------------------------------------------------------------------------------------
// The update service as the check sees it. Each step may fail; the check relies only on success or
// failure, on "no update" versus "an update", and on the update's version text. Every operation may wait
// on the network and runs on a worker thread.

// Progress of a download: the bytes of the latest chunk and the total size when the feed announced one.
using DownloadProgress = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using DownloadFinished = std::function<void()>;

// One update offered by the feed.
class Update {
 public:
  virtual ~Update() = default;
  [[nodiscard]] virtual std::string version() const = 0;
  // Fetches the package, checks its signature and installs it. Does not restart the application.
  [[nodiscard]] virtual std::expected<void, std::string> download_and_install(DownloadProgress on_progress,
                                                                              DownloadFinished on_finished) = 0;
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Asks the feed: none when it offers nothing newer than the running build.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Update>, std::string> check() = 0;
};

class UpdateService {
 public:
  virtual ~UpdateService() = default;
  // The updater for the application's update configuration; fails when there is no usable one.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Updater>, std::string> updater(shell::App& app) = 0;
};

// The service of this build. It carries no feed address and no signing key, so it cannot give an
// updater: a check that reaches it ends with the failure outcome. (The shipped configuration does not
// turn the service on at all, so a check normally stops before it.)
[[nodiscard]] std::shared_ptr<UpdateService> default_update_service();

// ---------------------------------------------------------------------------------------------------------

// Starts an update check with this build's update service. Runs on the main thread and returns at once;
// the check itself runs as a task on the worker runtime. Needs `MenuState` registered.
void check_updates(shell::App& app, CheckMode mode);
// The same with a given update service.
void check_updates(shell::App& app, CheckMode mode, std::shared_ptr<UpdateService> service);

// The task that `check_updates` starts: obtain the updater, check the feed, download and install what it
// offers, clear the running flag, then report the outcome.
void run_update_check(shell::App& app, CheckMode mode, const std::shared_ptr<UpdateService>& service);

}  // namespace desktop_menu
