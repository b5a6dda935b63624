// Desktop links: "halvix://open/<institution id>" URLs handed over by the desktop-link service. An
// accepted link's id waits in `Link` until the launcher page takes it; the page then connects to it.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/uuid.h"
#include "shell/shell.h"
#include "url/url.h"

inline constexpr std::string_view k_link_host = "open";
inline constexpr std::string_view k_desktop_link_event = "desktop-link";

// A one-slot mailbox for the latest accepted desktop link. A later link replaces an id not yet taken.
class Link {
 public:
  void put(const protocol::Uuid& id);
  // The pending id, leaving the slot empty; none when nothing is pending.
  [[nodiscard]] std::optional<protocol::Uuid> take();

 private:
  // Storing or taking sixteen bytes cannot fail, so no operation can leave this lock poisoned.
  std::mutex m_mutex;
  std::optional<protocol::Uuid> m_id;
};

// The institution id a desktop link names, or none when the URL is not a desktop link of this program.
[[nodiscard]] std::optional<protocol::Uuid> desktop_link_id(const url::Url& url);

// For each URL in order: a desktop link stores its id in the registered `Link`, brings up the launcher
// and sends "desktop-link" to it; anything else is skipped. Nothing is reported: there is nobody to
// tell, and the page collects the id with its next `take_link`.
void link(shell::App& app, const std::vector<url::Url>& urls);

// The desktop-link service's listener: one batch of URL texts. A batch holding a text that is not an
// absolute URL is dropped as a whole; otherwise it goes to `link`.
void handle_opened_urls(shell::App& app, std::vector<std::string> urls);

// The command `take_link`: only the launcher may take the pending id; it answers the id or none.
[[nodiscard]] std::expected<std::optional<protocol::Uuid>, std::string> take_link(std::string_view window_label,
                                                                                Link& link);
