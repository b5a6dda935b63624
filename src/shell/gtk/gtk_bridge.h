// The command bridge: the page-side global object, and the "ipc" scheme handler that identifies the calling
// window, applies the permission test, answers the event module's commands and hands everything else to the
// program's command handler.
#pragma once

#include <webkit/webkit.h>

#include <expected>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace shell::gtk {

class GtkApp;

// The script installed at document start in the top frame of every window. It defines the bridge only in
// pages of the asset origin; elsewhere it does nothing.
[[nodiscard]] const std::string& bridge_script();

// A page's call as read from its request.
struct IpcCall {
  std::string command;
  Json arguments;
};

// The largest argument body a page may send.
inline constexpr std::size_t k_max_ipc_body = 16 * 1024 * 1024;

// Reads "ipc://localhost/<command>" (the command percent-decoded) with a POST body holding a JSON object
// (an empty body reads as {}). Every other shape is refused with the shell's own text.
[[nodiscard]] std::expected<IpcCall, std::string> parse_ipc_request(std::string_view uri, std::string_view method,
                                                                   std::string_view body);

// The script that hands an event to the page's handlers with these ids.
[[nodiscard]] std::string event_dispatch_script(std::string_view event, const Json& payload,
                                                const std::vector<std::uint64_t>& ids);

class IpcServer {
 public:
  explicit IpcServer(GtkApp& app) : m_app(app) {}
  // The URI scheme handler's work for one request; the request is always answered, now or later.
  void serve(WebKitURISchemeRequest* request);

 private:
  GtkApp& m_app;
};

}  // namespace shell::gtk
