// An HTTPS server on 127.0.0.1 with a port of its own, for tests that talk to a real TLS peer.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_ca.h"

namespace test_support {

// A request as the server received it.
struct ServerRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;

  // Every value of the header `name` (compared without case), in arrival order.
  [[nodiscard]] std::vector<std::string> header_values(std::string_view name) const;
};

// What the server answers.
struct ServerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};  // "Content-Type" included, if wanted
  std::string body{};
  // When above zero, the head and `body` are sent at once (chunked) and the body is then held open
  // this long before it ends, or until the server stops.
  std::chrono::milliseconds hold_open{0};
  // When above zero, nothing at all is sent for this long, or until the server stops.
  std::chrono::milliseconds delay_head{0};
  // When valid, nothing at all is sent until the test makes this ready, or until the server stops: a
  // request that stays unanswered exactly as long as the test says.
  std::shared_future<void> hold_head_until{};
  // When valid, the head and `body` are sent at once (chunked) and the body is then held open until the
  // test makes this ready, or until the server stops: a transfer that ends exactly when the test says.
  std::shared_future<void> hold_until{};
  // When above the size of `body`, the head promises this many bytes and the connection ends after
  // `body`: a transfer that breaks part way.
  std::size_t promised_length = 0;
};

class HttpsServer {
 public:
  using Handler = std::function<ServerReply(const ServerRequest&)>;

  // Starts serving GET requests with `certificate`; a path without a route gets 404 and an empty
  // body. The port is chosen by the system.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpsServer>, std::string> start(
      const Pem& certificate, std::map<std::string, Handler> routes);

  // Stops at once: bodies held open are ended and the serving threads joined.
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] int port() const;
  // "https://127.0.0.1:<port>/"
  [[nodiscard]] std::string url() const;
  // Every request received so far, in order.
  [[nodiscard]] std::vector<ServerRequest> requests() const;
  // The requests received so far for `path`.
  [[nodiscard]] std::vector<ServerRequest> requests_for(std::string_view path) const;

  struct Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace test_support
