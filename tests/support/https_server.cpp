// The server library's classes depend on the features it was built with (TLS among them); its
// pkg-config flags define them, and the header stays out of https_server.h so no test sees them.
#include <httplib.h>

#include "https_server.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <strings.h>
#include <thread>

namespace test_support {

namespace {
// Longer than the verification client's 12-second limit per request, with room to spare.
constexpr std::chrono::seconds kPatience{30};
}  // namespace

std::vector<std::string> ServerRequest::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), key.size()) == 0) {
      values.push_back(value);
    }
  }
  return values;
}

struct HttpsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::map<std::string, Handler> routes;
  std::thread thread;
  int port = 0;
  std::atomic<bool> loop_ended = false;

  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  std::vector<ServerRequest> received;

  // This wait is what makes the server slow on purpose; it ends early when the server stops, so a
  // test never waits for it.
  void wait_unless_stopping(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    stopping_changed.wait_for(lock, duration, [this] { return stopping; });
  }

  // Holds a head or a body back until the test releases it; the server's stop releases it too.
  void wait_for_release(const std::shared_future<void>& gate) {
    std::unique_lock lock(mutex);
    while (!stopping && gate.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      stopping_changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  void serve(const httplib::Request& request, httplib::Response& response) {
    ServerRequest seen{request.method, request.path, {}};
    for (const auto& [key, value] : request.headers) seen.headers.emplace_back(key, value);
    {
      std::lock_guard lock(mutex);
      received.push_back(seen);
    }
    const auto route = routes.find(request.path);
    if (route == routes.end()) {
      response.status = 404;
      return;
    }
    ServerReply reply = route->second(seen);
    if (reply.delay_head > std::chrono::milliseconds::zero()) wait_unless_stopping(reply.delay_head);
    if (reply.hold_head_until.valid()) wait_for_release(reply.hold_head_until);
    response.status = reply.status;
    std::string content_type = "application/octet-stream";
    for (const auto& [key, value] : reply.headers) {
      if (strcasecmp(key.c_str(), "Content-Type") == 0) {
        content_type = value;
      } else {
        response.set_header(key, value);
      }
    }
    if (reply.promised_length > reply.body.size()) {
      response.set_content_provider(
          reply.promised_length, content_type,
          [body = std::move(reply.body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Failing once the body is sent makes the server drop the connection short of the length.
            if (offset >= body.size()) return false;
            sink.write(body.data() + offset, std::min(length, body.size() - offset));
            return true;
          });
      return;
    }
    if (reply.hold_open <= std::chrono::milliseconds::zero() && !reply.hold_until.valid()) {
      response.set_content(std::move(reply.body), content_type);
      return;
    }
    response.set_chunked_content_provider(
        content_type, [this, body = std::move(reply.body), hold = reply.hold_open, gate = reply.hold_until](
                          std::size_t, httplib::DataSink& sink) {
          if (!body.empty()) sink.write(body.data(), body.size());
          if (gate.valid()) {
            wait_for_release(gate);
          } else {
            wait_unless_stopping(hold);
          }
          sink.done();
          return true;
        });
  }
};

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

std::expected<std::unique_ptr<HttpsServer>, std::string> HttpsServer::start(
    const Pem& certificate, std::map<std::string, Handler> routes) {
  auto impl = std::make_unique<Impl>();
  impl->routes = std::move(routes);
  {
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(certificate.certificate.data(), static_cast<int>(certificate.certificate.size())),
        &BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(certificate.private_key.data(), static_cast<int>(certificate.private_key.size())),
        &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr), &X509_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!cert || !key) return std::unexpected(std::string("cannot read the server certificate"));
    // The server context takes its own references to both.
    impl->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  }
  if (!impl->server->is_valid()) return std::unexpected(std::string("cannot set up the TLS server"));
  // Keep-alive connections would otherwise hold the serving threads for seconds after a test.
  impl->server->set_keep_alive_timeout(1);
  // The client's own time limits are what the tests watch, so the server waits longer than any of them
  // for a handshake, a request or a reader. With the library's 5 seconds, a client slowed down by a busy
  // machine (its handshake under a sanitizer took that long) lost its connection to the server's limit
  // and failed as if the server could not be reached.
  impl->server->set_read_timeout(kPatience);
  impl->server->set_write_timeout(kPatience);
  Impl* raw = impl.get();
  impl->server->Get(".*", [raw](const httplib::Request& request, httplib::Response& response) {
    raw->serve(request, response);
  });
  impl->port = impl->server->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
  // The socket already listens, so connections made before the loop below starts simply wait. The
  // server ignores a stop request that comes before its loop runs, so start waits for the loop (a
  // matter of microseconds) and a server stopped right away still ends.
  impl->thread = std::thread([raw] {
    raw->server->listen_after_bind();
    raw->loop_ended = true;
  });
  while (!impl->server->is_running() && !impl->loop_ended) std::this_thread::yield();
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(m_impl->mutex);
    m_impl->stopping = true;
  }
  m_impl->stopping_changed.notify_all();
  m_impl->server->stop();
  if (m_impl->thread.joinable()) m_impl->thread.join();
}

int HttpsServer::port() const { return m_impl->port; }

std::string HttpsServer::url() const { return "https://127.0.0.1:" + std::to_string(m_impl->port) + "/"; }

std::vector<ServerRequest> HttpsServer::requests() const {
  std::lock_guard lock(m_impl->mutex);
  return m_impl->received;
}

std::vector<ServerRequest> HttpsServer::requests_for(std::string_view path) const {
  std::lock_guard lock(m_impl->mutex);
  std::vector<ServerRequest> matching;
  std::ranges::copy_if(m_impl->received, std::back_inserter(matching),
                       [path](const ServerRequest& request) { return request.path == path; });
  return matching;
}

}  // namespace test_support
