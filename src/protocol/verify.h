// Server verification: the discovery document and logo of an institution server, over HTTPS.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/profile.h"
#include "protocol/uuid.h"
#include "url/url.h"

namespace protocol {

inline constexpr std::string_view kCannotStartSecureConnection = "Could not start a secure connection.";
inline constexpr std::string_view kNoSecureConnection =
    "Could not establish a secure connection. Check the address, network, and HTTPS certificate.";
inline constexpr std::string_view kResponseTooLarge = "The server response was too large.";
inline constexpr std::string_view kConnectionInterrupted = "The connection was interrupted.";

inline constexpr std::string_view kDiscoveryPath = "/.well-known/halvix-desktop";
inline constexpr std::size_t kDiscoveryBodyLimit = 32768;
inline constexpr std::size_t kLogoBodyLimit = 131072;
// Each request, from sending it to the last byte of its body.
inline constexpr std::chrono::milliseconds kRequestTimeout{12000};

// "Desktop discovery returned HTTP <status>. Ask IT to check the server address and desktop support."
[[nodiscard]] std::string discovery_status_message(long status);

struct Verified {
  Profile fresh_profile;
  url::Url login_url;
  std::vector<url::Url> sso_urls;
};

// Which "Accept" header a request carries.
enum class Accept {
  any,   // the client's own default, "*/*"
  json,  // "application/json"
};

class Response;

// The HTTP client of one verification: HTTPS only, checked against the system trust store and the
// host name, no redirects followed, a total time limit per request, no cookies, no compression, the
// proxy from the environment. It is not shared: every verification builds its own, and it sends one
// request at a time.
class HttpClient {
 public:
  // Fails with kCannotStartSecureConnection when the transfer library cannot make or set up a handle.
  // Once `stop` is requested, the request in flight fails at once and later ones fail without being sent.
  [[nodiscard]] static std::expected<HttpClient, std::string> create(std::stop_token stop = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends a GET request and waits for the response head, but keeps no byte of the body yet. No head
  // (name resolution, connection, TLS, certificate, time limit, malformed answer) gives
  // kNoSecureConnection. The response must be dropped or read before the next request of this client,
  // and must not outlive it.
  [[nodiscard]] std::expected<Response, std::string> get(const url::Url& url, Accept accept);

  struct State;

 private:
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

// A response whose head has arrived and whose body has not been read. Dropping it ends the transfer.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] long status() const { return m_status; }

 private:
  friend class HttpClient;
  friend std::expected<std::string, std::string> body(Response response, std::size_t limit);
  Response(HttpClient::State* client, long status) : m_client(client), m_status(status) {}
  void release();

  HttpClient::State* m_client = nullptr;
  long m_status = 0;
};

// Reads the body piece by piece and refuses it (kResponseTooLarge) as soon as it would pass `limit`
// bytes; an error while reading, the time limit included, gives kConnectionInterrupted. The response
// is released in every case.
[[nodiscard]] std::expected<std::string, std::string> body(Response response, std::size_t limit);

// Fetches the logo with the verification's client and gives its data URL ("data:image/png;base64,..."
// or "data:image/jpeg;base64,..."), or none for any failure: the logo is optional.
[[nodiscard]] std::optional<std::string> load_logo(HttpClient& client, const url::Url& logo_url);

// The image type of a logo judged by its first bytes alone: "png", "jpeg", or none.
[[nodiscard]] std::optional<std::string_view> logo_type(std::string_view bytes);

// Blocks the calling (worker) thread for the network waits; takes no lock and shares nothing. Once `stop`
// is requested the verification is given up at once with kConnectionInterrupted.
[[nodiscard]] std::expected<Verified, std::string> verify(const url::Url& server, const Uuid& id,
                                                          bool managed, std::stop_token stop = {});

}  // namespace protocol
