#include "main/launcher.h"

#include "url/url.h"

std::expected<shell::WindowPtr, std::string> launcher(shell::App& app) {
  if (shell::WindowPtr window = app.get_window(k_launcher_label)) {
    // An existing launcher keeps its page, size and position; it is only brought back to the user.
    // Each step needs the one before it, so the first failure ends the attempt.
    if (auto done = window->unminimize(); !done) return std::unexpected(done.error());
    if (auto done = window->show(); !done) return std::unexpected(done.error());
    if (auto done = window->set_focus(); !done) return std::unexpected(done.error());
    return window;
  }
  shell::WindowSpec spec;
  spec.label = std::string(k_launcher_label);
  spec.url = std::string(k_launcher_page);
  spec.title = std::string(k_launcher_title);
  spec.inner_size = k_launcher_size;
  spec.min_inner_size = k_launcher_min_size;
  spec.on_navigation = launcher_navigation_filter;
  spec.on_new_window = launcher_new_window_handler;
  return app.build_window(std::move(spec));
}

shell::NavigationDecision launcher_navigation_filter(const std::string& url) {
  // The shell serves the embedded pages under one scheme and host only. The scheme is not a special
  // one, so the parser keeps its host exactly as written and the comparison is case-sensitive.
  auto parsed = url::Url::parse(url);
  if (parsed && parsed->scheme() == shell::k_asset_scheme && parsed->has_host() &&
      parsed->host() == shell::k_asset_host) {
    return shell::NavigationDecision::allow;
  }
  return shell::NavigationDecision::refuse;
}

shell::NewWindowResponse launcher_new_window_handler(const std::string&, const shell::WindowFeatures&) {
  return shell::NewWindowResponse::deny;
}

void notify(shell::App& app, const std::string& title, const std::string& body) {
  // Nobody could act on a notification that did not show, so its failure is dropped on purpose.
  (void)app.show_notification(title, body);
}
