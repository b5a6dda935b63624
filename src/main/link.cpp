#include "main/link.h"

#include "main/commands.h"
#include "main/launcher.h"

void Link::put(const protocol::Uuid& id) {
  std::lock_guard lock(m_mutex);
  m_id = id;
}

std::optional<protocol::Uuid> Link::take() {
  std::lock_guard lock(m_mutex);
  return std::exchange(m_id, std::nullopt);
}

std::optional<protocol::Uuid> desktop_link_id(const url::Url& url) {
  // The parser has lowercased the scheme already; the host of this non-special scheme is kept exactly
  // as written, so "OPEN" is another host.
  if (url.scheme() != shell::k_link_scheme) return std::nullopt;
  if (!url.has_host() || url.host() != k_link_host) return std::nullopt;
  if (url.query() || url.fragment()) return std::nullopt;
  if (url.port()) return std::nullopt;
  if (!url.username().empty() || !url.password().empty()) return std::nullopt;
  if (url.has_opaque_path()) return std::nullopt;
  std::string path = url.path();
  const auto start = path.find_first_not_of('/');
  if (start == std::string::npos) return std::nullopt;
  // The UUID reader takes the whole remainder, so anything after the id, a "/" included, fails.
  return protocol::Uuid::parse(std::string_view(path).substr(start));
}

void link(shell::App& app, const std::vector<url::Url>& urls) {
  for (const url::Url& url : urls) {
    const auto id = desktop_link_id(url);
    if (!id) continue;
    // The slot is released before the launcher is raised, so no lock is held across the shell.
    if (auto slot = app.state<Link>()) slot->put(*id);
    // Raising the launcher and telling the page are best effort: the id waits in the slot either way.
    (void)launcher(app);
    (void)app.emit_to(k_launcher_label, k_desktop_link_event, nullptr);
  }
}

void handle_opened_urls(shell::App& app, std::vector<std::string> urls) {
  std::vector<url::Url> parsed;
  parsed.reserve(urls.size());
  for (const std::string& text : urls) {
    auto url = url::Url::parse(text);
    if (!url) return;
    parsed.push_back(std::move(*url));
  }
  link(app, parsed);
}

std::expected<std::optional<protocol::Uuid>, std::string> take_link(std::string_view window_label, Link& link) {
  if (auto allowed = check_caller(window_label); !allowed) return std::unexpected(allowed.error());
  return link.take();
}
