#include "main/launcher.h"

#include <atomic>
#include <utility>

#include "main/store.h"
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

std::expected<void, std::string> follow_institutions_file(shell::App& app, std::shared_ptr<Store> store) {
  struct Follow {
    std::shared_ptr<Store> store;
    // Set while a look at the file is queued and has not begun: the changes seen meanwhile are all in
    // what that look will read, so they need no look of their own.
    std::atomic<bool> queued{false};
  };
  auto follow = std::make_shared<Follow>();
  follow->store = std::move(store);
  const std::filesystem::path file = follow->store->dir() / kInstitutionsFileName;
  return app.watch_file(file, [follow](shell::App& app) {
    if (follow->queued.exchange(true)) return;
    // The file is read on a worker: a change of this copy may hold the store while it writes, and the
    // main thread waits for nobody.
    app.spawn([&app, follow] {
      follow->queued = false;
      // Nobody could act on a page that is not there to hear it.
      if (follow->store->changed_elsewhere()) (void)app.emit_to(k_launcher_label, k_institutions_changed_event, nullptr);
    });
  });
}
