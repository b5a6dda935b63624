#include "shell/gtk/gtk_bridge.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <utility>

#include "protocol/text_rules.h"
#include "shell/gtk/g_ptr.h"
#include "shell/gtk/gtk_app.h"
#include "shell/gtk/gtk_assets.h"
#include "shell/gtk/gtk_main_queue.h"
#include "shell/gtk/gtk_window.h"

namespace shell::gtk {
namespace {

constexpr std::string_view k_not_a_window = "this page does not belong to a window of the application";
constexpr std::string_view k_no_reply = "the command ended without a reply";
constexpr std::string_view k_body_too_large = "the command's arguments are too large";
constexpr std::string_view k_body_unreadable = "the command's arguments could not be read: ";

// The bridge as the page sees it. It exists only in documents of the asset origin, and only once per
// document; its properties cannot be replaced by the page. A call is a POST of the JSON arguments to
// "ipc://localhost/<command>"; a 200 answer carries the JSON reply, any other the rejection message.
constexpr std::string_view k_bridge_source = R"JS((() => {
  'use strict';
  if (location.protocol !== 'halvix-app:' || location.host !== 'localhost') return;
  if (Object.prototype.hasOwnProperty.call(window, '__HALVIX__')) return;
  const handlers = new Map();
  const post = fetch.bind(window);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  async function invoke(command, args) {
    const body = stringify(args === undefined || args === null ? {} : args);
    const response = await post('ipc://localhost/' + encodeURIComponent(String(command)), {method: 'POST', body});
    const text = await response.text();
    let value;
    try { value = parse(text); } catch (e) { value = text; }
    if (!response.ok) throw value;
    return value;
  }
  async function unlisten(event, id) {
    handlers.delete(id);
    await invoke('event.unlisten', {event: String(event), id});
  }
  // An event can arrive between the shell's registration of a listener and the moment its id reaches
  // this script; it waits in `early` until then, so a subscription never misses an event.
  const early = new Map();
  let highest = 0;
  function deliver(entry, id, event, payload) {
    if (entry.event !== event) return;
    try { entry.handler({event, id, payload}); } catch (e) { setTimeout(() => { throw e; }); }
  }
  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'an event handler must be a function';
    const id = await invoke('event.listen', {event: String(event)});
    const entry = {event: String(event), handler};
    handlers.set(id, entry);
    if (id > highest) highest = id;
    const waiting = early.get(id) || [];
    early.delete(id);
    for (const queued of waiting) deliver(entry, id, queued.event, queued.payload);
    return () => unlisten(event, id);
  }
  function dispatch(event, payload, ids) {
    for (const id of ids) {
      const entry = handlers.get(id);
      if (entry) {
        deliver(entry, id, event, payload);
      } else if (id > highest) {
        if (!early.has(id)) early.set(id, []);
        early.get(id).push({event, payload});
      }
    }
  }
  const bridge = Object.freeze({invoke, listen, unlisten});
  Object.defineProperty(window, '__HALVIX__', {value: bridge, writable: false, configurable: false, enumerable: false});
  Object.defineProperty(window, '__HALVIX_DISPATCH__', {value: dispatch, writable: false, configurable: false, enumerable: false});
})();)JS";

// Builds the answer the page's fetch sees. Status 200 makes response.ok true, any other status
// makes invoke throw, and the body is always JSON; no-store keeps one call's reply from being
// reused for a later call to the same address.
void respond(WebKitURISchemeRequest* request, int status, const std::string& body) {
  gsize size = body.size();
  // At least one byte is allocated, so an empty body still hands the stream a valid pointer, which
  // it later releases with g_free.
  auto* data = static_cast<gchar*>(g_malloc(size == 0 ? 1 : size));
  std::memcpy(data, body.data(), size);
  auto stream = g_ptr<GInputStream>::adopt(g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), g_free));
  auto response = g_ptr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  // Only 200 and 400 reach this function from this file, and every non-200 status is labelled Bad
  // Request.
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), status == 200 ? "OK" : "Bad Request");
  webkit_uri_scheme_response_set_content_type(response.get(), "application/json");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  // The caller was identified by its web view, not by its origin, so the answer may be read by the page.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers one request exactly once, on the main thread, whichever thread replies.
class SchemeReply final : public ReplyChannel {
 public:
  SchemeReply(g_ptr<WebKitURISchemeRequest> request, std::shared_ptr<MainQueue> queue)
      : m_request(std::move(request)), m_queue(std::move(queue)) {}
  SchemeReply(const SchemeReply&) = delete;
  SchemeReply& operator=(const SchemeReply&) = delete;
  // A channel released without resolve or reject still answers, with status 400 and k_no_reply as
  // a JSON string.
  ~SchemeReply() override {
    if (!m_done.exchange(true)) finish(400, Json(std::string(k_no_reply)).dump());
  }
  void resolve(std::string json) override {
    // The text is sent as given, without being checked as JSON.
    if (!m_done.exchange(true)) finish(200, std::move(json));
  }
  void reject(std::string message) override {
    // Invalid UTF-8 in the message is replaced rather than making dump throw, so any bytes a
    // handler supplies still produce a reply.
    if (!m_done.exchange(true)) finish(400, Json(std::move(message)).dump(-1, ' ', false, Json::error_handler_t::replace));
  }

 private:
  void finish(int status, std::string body) noexcept {
    try {
      // WebKit's objects belong to the main thread; a reply from a worker is carried there. The request
      // goes with it, so that its last reference is dropped there too and not by a worker that releases
      // this channel after the main thread has already answered.
      m_queue->run_or_post([request = std::move(m_request), status, body = std::move(body)] {
        respond(request.get(), status, body);
      });
    } catch (...) {
      // Out of memory while queuing: the page's call stays unanswered, as nothing else could answer it.
    }
  }

  g_ptr<WebKitURISchemeRequest> m_request;
  std::shared_ptr<MainQueue> m_queue;
  // Set by whichever of resolve, reject or the destructor runs first, even across threads; the
  // others then do nothing.
  std::atomic<bool> m_done{false};
};

// Reads in 16 KiB chunks until end of stream; a request without a body stream reads as empty text,
// which parse_ipc_request turns into {}.
std::expected<std::string, std::string> read_body(WebKitURISchemeRequest* request) {
  auto stream = g_ptr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return std::string();
  std::string body;
  char buffer[16384];
  for (;;) {
    g_failure error;
    gssize got = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, error.out());
    if (got < 0) return std::unexpected(std::string(k_body_unreadable) + error.message());
    if (got == 0) return body;
    // The check runs before each append, so a body of exactly k_max_ipc_body bytes is accepted and
    // one byte more is refused without being stored.
    if (body.size() + static_cast<std::size_t>(got) > k_max_ipc_body) return std::unexpected(std::string(k_body_too_large));
    body.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

// Built once, on first use; initialization of a function-local static is thread-safe in C++, and
// the reference stays valid for the rest of the program.
const std::string& bridge_script() {
  static const std::string script(k_bridge_source);
  return script;
}

std::expected<IpcCall, std::string> parse_ipc_request(std::string_view uri, std::string_view method,
                                                      std::string_view body) {
  const std::string prefix = std::string(k_ipc_origin) + "/";
  if (uri.substr(0, prefix.size()) != prefix) {
    return std::unexpected("not a command address: " + protocol::quoted_part(uri));
  }
  if (method != "POST") return std::unexpected("a command must be sent with POST, not " + protocol::quoted_part(method));
  std::string encoded(uri.substr(prefix.size()));
  // Query and fragment are cut off before decoding, so an escaped '?' or '#' can still be part of
  // a command name.
  if (auto end = encoded.find_first_of("?#"); end != std::string::npos) encoded.resize(end);
  // Passing "/" makes an escaped slash fail decoding, so a command name never gains a '/' from
  // %2F.
  g_text decoded(g_uri_unescape_string(encoded.c_str(), "/"));
  if (!decoded || *decoded.get() == '\0') return std::unexpected("not a command name: " + protocol::quoted_part(encoded));
  IpcCall call{decoded.get(), Json::object()};
  if (body.empty()) return call;
  // Without exceptions, a parse failure yields a discarded value instead of throwing.
  Json arguments = Json::parse(body, nullptr, false);
  if (arguments.is_discarded()) {
    return std::unexpected("the arguments of command " + protocol::quoted_part(call.command) + " are not JSON");
  }
  // Valid JSON that is not an object, such as [1] or 5, is refused.
  if (!arguments.is_object()) {
    return std::unexpected("the arguments of command " + protocol::quoted_part(call.command) + " must be a JSON object");
  }
  call.arguments = std::move(arguments);
  return call;
}

std::string event_dispatch_script(std::string_view event, const Json& payload, const std::vector<std::uint64_t>& ids) {
  // ASCII-only JSON is valid script text whatever the characters of the payload.
  auto text = [](const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); };
  // The guard makes the call do nothing in documents where the bridge script returned early, such
  // as pages of another origin.
  return "window.__HALVIX_DISPATCH__ && window.__HALVIX_DISPATCH__(" + text(Json(std::string(event))) + "," +
         text(payload) + "," + text(Json(ids)) + ");";
}

void IpcServer::serve(WebKitURISchemeRequest* request) {
  // The reply channel is made first and shared with the invocation, so every early return below
  // still answers through it. A handler may keep it and answer later from any thread.
  auto reply = std::make_shared<SchemeReply>(g_ptr<WebKitURISchemeRequest>::ref(request), m_app.main_queue());
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto window = view != nullptr ? m_app.window_for_view(view) : nullptr;
  // A view that maps to no window, or whose window is no longer alive, is refused before its body
  // is read.
  if (!window || !window->alive()) {
    reply->reject(std::string(k_not_a_window));
    return;
  }
  auto body = read_body(request);
  if (!body) {
    reply->reject(body.error());
    return;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  auto call = parse_ipc_request(uri != nullptr ? uri : "", method != nullptr ? method : "", *body);
  if (!call) {
    reply->reject(call.error());
    return;
  }
  const std::string& label = window->label();
  const char* page = webkit_web_view_get_uri(view);
  // local is true only when the page currently shown is on the asset origin; the permission
  // callback decides what that allows.
  bool local = page != nullptr && is_asset_origin(page);
  const auto& permission = m_app.context().permission;
  // Pages may listen to the program's events but never send one of their own.
  if (call->command == k_event_emit_command || !permission || !permission(call->command, label, local)) {
    reply->reject(command_refused_message(call->command, label));
    return;
  }

  CommandInvocation invocation{call->command, std::move(call->arguments), label, reply};
  // The reply is the new listener id. The bridge script holds events that arrive for an id above
  // any it knows until this reply delivers the id.
  if (invocation.command == k_event_listen_command) {
    auto event = decode_string(invocation, "event");
    if (!event) return invocation.reject(event.error());
    invocation.resolve(Json(window->add_listener(*event)));
    return;
  }
  if (invocation.command == k_event_unlisten_command) {
    auto event = decode_string(invocation, "event");
    if (!event) return invocation.reject(event.error());
    auto id = invocation.arguments.find("id");
    // Only an unsigned JSON integer passes, so a negative or fractional id, or one sent as a
    // string, is refused.
    if (id == invocation.arguments.end() || !id->is_number_unsigned()) {
      return invocation.reject("invalid argument id for command " + protocol::quoted_part(invocation.command) +
                               ": expected a listener id");
    }
    window->remove_listener(*event, id->get<std::uint64_t>());
    // The reply is null in every case.
    invocation.resolve(Json(nullptr));
    return;
  }

  const auto& handler = m_app.command_handler();
  bool taken = false;
  try {
    // The handler returns whether it took the command. If it already answered, a rejection from an
    // exception does nothing, since the channel answers only once.
    taken = handler && handler(m_app, invocation);
  } catch (const std::exception& failure) {
    invocation.reject(std::string("the command failed: ") + failure.what());
    return;
  } catch (...) {
    invocation.reject("the command failed");
    return;
  }
  // For the same reason, a handler that answers and then returns false leaves this rejection
  // without effect.
  if (!taken) invocation.reject(unknown_command_message(invocation.command));
}

}  // namespace shell::gtk
