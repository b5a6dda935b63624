#include "main/institution_window.h"

#include <system_error>
#include <utility>
#include <variant>

#include "main/launcher.h"
#include "main/signin_overlay.h"
#include "protocol/address.h"

namespace {

// The launcher only shows a notice; whether it could be told changes nothing about the refusal.
void report_blocked(shell::App& app) {
  (void)app.emit_to(k_launcher_label, k_navigation_blocked_event, shell::Json(nullptr));
}

// An https URL without credentials on the server's own origin.
bool on_server(const url::Url& target, const url::Origin& server_origin) {
  return protocol::https(target) && target.origin().same_origin(server_origin);
}

shell::DownloadDecision decide_download(const url::Origin& server_origin,
                                        const std::optional<std::filesystem::path>& download_folder,
                                        shell::DownloadRequested& request) {
  namespace fs = std::filesystem;
  constexpr auto refuse = shell::DownloadDecision::refuse;

  // Only the server's own files: over https, or a blob that one of its pages made. A blob's origin is
  // the origin of the URL inside it, so a blob of any other page does not pass.
  auto target = url::Url::parse(request.url);
  if (!target) return refuse;
  const bool from_server = protocol::https(*target) || target->scheme() == "blob";
  if (!from_server || !target->origin().same_origin(server_origin)) return refuse;

  if (!download_folder) return refuse;
  std::error_code ignored;
  if (!fs::is_directory(*download_folder, ignored)) return refuse;

  // Only the proposed file name counts: a page must not pick the folder a file lands in.
  const fs::path name = request.destination.filename();
  if (name.empty()) return refuse;
  const fs::path destination = *download_folder / name;

  // An existing entry of any kind, a dangling symbolic link included, is never replaced, and no other
  // name is made up. A path that cannot be inspected is accepted: the shell gives the finished file this
  // name only if nothing has it by then.
  std::error_code lookup;
  const fs::file_status status = fs::symlink_status(destination, lookup);
  if (!lookup && status.type() != fs::file_type::not_found) return refuse;

  request.destination = destination;
  return shell::DownloadDecision::accept;
}

}  // namespace

std::string institution_label(const protocol::Uuid& id) {
  return std::string(k_institution_label_prefix) + id.to_string();
}

std::expected<void, std::string> open_window(shell::App& app, protocol::Verified verified) {
  std::string label = institution_label(verified.fresh_profile.id);

  // An open window is only brought to the user's attention: it keeps the origins, title and script it
  // was opened with, so a verification cannot widen what an already loaded page may reach.
  if (shell::WindowPtr open = app.get_window(label)) {
    if (auto focused = open->set_focus(); !focused) return std::unexpected(focused.error());
    return {};
  }

  std::string script = sign_in_overlay_script(verified);
  const url::Origin server_origin = verified.fresh_profile.server.origin();
  // Without a download folder the window still opens; it just accepts no download.
  std::optional<std::filesystem::path> download_folder;
  if (auto folder = app.download_dir()) download_folder = std::move(*folder);

  shell::WindowSpec spec;
  spec.label = label;
  spec.url = verified.login_url.href();
  spec.title = verified.fresh_profile.name + std::string(k_institution_title_suffix);
  spec.inner_size = k_institution_size;
  spec.min_inner_size = k_institution_min_size;
  spec.title_bar_style = shell::TitleBarStyle::visible;
  spec.initialization_script = std::move(script);
  spec.data_store_id = verified.fresh_profile.id.bytes;

  // Each handler owns its own copies; nothing is shared with the caller or between windows.
  spec.on_navigation = [&app, server_origin, sso_urls = std::move(verified.sso_urls)](const std::string& url) {
    return institution_navigation_filter(app, server_origin, sso_urls, url);
  };
  spec.on_new_window = [&app, label, server_origin](const std::string& url, const shell::WindowFeatures& features) {
    return institution_new_window_handler(app, label, server_origin, url, features);
  };
  spec.on_download = [&app, server_origin, download_folder](const shell::WindowPtr&, shell::DownloadEvent& event) {
    return institution_download_handler(app, server_origin, download_folder, event);
  };

  auto built = app.build_window(std::move(spec));
  if (!built) return std::unexpected(built.error());
  // The adjustment runs later on the main thread; nothing waits for it.
  if (auto queued = (*built)->with_native(contain_webview); !queued) return std::unexpected(queued.error());
  return {};
}

void close_institution(shell::App& app, const protocol::Uuid& id) {
  shell::WindowPtr window = app.get_window(institution_label(id));
  if (!window) return;
  // Posted rather than run at once, so a caller on the main thread finishes its own work (replying to
  // the page) before the window goes. A window that is already gone has nothing left to destroy.
  (void)app.post_to_main_thread([window] { (void)window->destroy(); });
}

shell::NavigationDecision institution_navigation_filter(shell::App& app, const url::Origin& server_origin,
                                                        const std::vector<url::Url>& sso_urls,
                                                        const std::string& url) {
  auto target = url::Url::parse(url);
  // Only https without credentials; about:, data:, blob:, plain http and custom schemes are refused.
  if (target && protocol::https(*target)) {
    const url::Origin origin = target->origin();
    if (origin.same_origin(server_origin)) return shell::NavigationDecision::allow;
    for (const url::Url& sso : sso_urls) {
      if (origin.same_origin(sso.origin())) return shell::NavigationDecision::allow;
    }
  }
  report_blocked(app);
  return shell::NavigationDecision::refuse;
}

shell::NewWindowResponse institution_new_window_handler(shell::App& app, const std::string& label,
                                                        const url::Origin& server_origin, const std::string& url,
                                                        const shell::WindowFeatures&) {
  auto target = url::Url::parse(url);
  if (target && on_server(*target, server_origin)) {
    // The handler runs on the main thread, where the task runs at once, so the navigation has started
    // before the web view learns that no window will be made. Sign-in origins are not followed here:
    // a page of another origin must not be opened outside the sign-in flow.
    (void)app.run_on_main_thread([&app, label, url] { navigate_institution_window(app, label, url); });
  } else {
    report_blocked(app);
  }
  return shell::NewWindowResponse::deny;
}

void navigate_institution_window(shell::App& app, const std::string& label, const std::string& url) {
  // Looked up again by label: the window may have closed since the request was made.
  if (shell::WindowPtr window = app.get_window(label)) (void)window->navigate(url);
}

shell::DownloadDecision institution_download_handler(shell::App& app, const url::Origin& server_origin,
                                                     const std::optional<std::filesystem::path>& download_folder,
                                                     shell::DownloadEvent& event) {
  if (auto* request = std::get_if<shell::DownloadRequested>(&event)) {
    return decide_download(server_origin, download_folder, *request);
  }
  const auto& finished = std::get<shell::DownloadFinished>(event);
  if (finished.success) {
    notify(app, std::string(k_download_complete_title), std::string(k_download_complete_body));
  } else {
    notify(app, std::string(k_download_failed_title), std::string(k_download_failed_body));
  }
  return shell::DownloadDecision::accept;
}

void contain_webview(void*, void*) {
  // On this desktop the window manager draws an opaque title bar above the window's content, and GTK
  // already clips the web view to the window's content area with no part of the page under the title
  // bar, so the window needs no adjustment after it was built. The call stays so that every institution
  // window is set up along the same path.
}
