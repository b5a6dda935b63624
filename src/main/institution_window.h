// Institution windows: one window per institution, on the institution's own browser data store, kept
// on the server's origin and the sign-in origins its discovery document approved.
//
// The rules that confine a window (navigation, new windows, downloads) are plain functions of the data
// that the window's handlers keep, so they are checked without a display. `open_window` binds copies of
// that data into the handlers when it builds the window, which is why a window keeps the origins it was
// opened with, whatever later verifications find.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/uuid.h"
#include "protocol/verify.h"
#include "shell/shell.h"
#include "url/url.h"

inline constexpr std::string_view k_institution_label_prefix = "institution-";
inline constexpr std::string_view k_institution_title_suffix = " \u00B7 Halvix";
inline constexpr shell::Size k_institution_size{1240, 820};
inline constexpr shell::Size k_institution_min_size{700, 520};

// Sent, with a null payload, to the launcher whenever an institution window refuses a destination.
inline constexpr std::string_view k_navigation_blocked_event = "navigation-blocked";

inline constexpr std::string_view k_download_complete_title = "Download complete";
inline constexpr std::string_view k_download_complete_body = "Your Halvix file is ready.";
inline constexpr std::string_view k_download_failed_title = "Download failed";
inline constexpr std::string_view k_download_failed_body = "Try again from your institution window.";

// "institution-" and the id in lowercase hyphenated form: 48 characters.
[[nodiscard]] std::string institution_label(const protocol::Uuid& id);

// Opens the window of the verified institution on its sign-in URL, or only gives focus to the window
// that is already open for it (which then keeps its title, script and origins). Callable from any thread.
// The failure is the shell's text; a window that was built stays open even when its native adjustment
// could not be queued.
[[nodiscard]] std::expected<void, std::string> open_window(shell::App& app, protocol::Verified verified);

// Destroys the institution's window if one is open. The request goes through the main loop even on the
// main thread, so the window is gone only after the caller returned. Nothing is reported.
void close_institution(shell::App& app, const protocol::Uuid& id);

// Allows a navigation only to an https URL without credentials whose origin is the server's or that of
// one of the approved sign-in URLs. Anything else is refused and reported to the launcher.
[[nodiscard]] shell::NavigationDecision institution_navigation_filter(shell::App& app,
                                                                      const url::Origin& server_origin,
                                                                      const std::vector<url::Url>& sso_urls,
                                                                      const std::string& url);

// Never lets a page open a window. A request for a page of the server itself is followed in the same
// window instead; any other destination, sign-in origins included, is refused and reported.
[[nodiscard]] shell::NewWindowResponse institution_new_window_handler(shell::App& app, const std::string& label,
                                                                      const url::Origin& server_origin,
                                                                      const std::string& url,
                                                                      const shell::WindowFeatures& features);

// Navigates the window with this label to `url`, if that window still exists; failures are ignored.
// Runs on the main thread.
void navigate_institution_window(shell::App& app, const std::string& label, const std::string& url);

// Downloads: a request from the server's origin (https, or a blob the server's pages made) is saved in
// the download folder under the proposed file name, never over anything that is already there; every
// other request is refused silently. A finished download shows one notification.
[[nodiscard]] shell::DownloadDecision institution_download_handler(
    shell::App& app, const url::Origin& server_origin, const std::optional<std::filesystem::path>& download_folder,
    shell::DownloadEvent& event);

// The native adjustment of a new institution window, run once on the main thread with its native window
// and web view.
void contain_webview(void* native_window, void* native_web_view);
