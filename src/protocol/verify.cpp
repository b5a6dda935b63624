#include "protocol/verify.h"

#include <curl/curl.h>

#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <utility>

#include "protocol/base64.h"
#include "protocol/manifest.h"

namespace protocol {

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1A\n", 8};
constexpr std::string_view kJpegSignature{"\xFF\xD8\xFF", 3};

// The transfer library keeps process-wide state that must be set up once, before the first handle,
// and from one thread only; verifications start on any worker thread.
bool global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_FAILED_INIT;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

}  // namespace

// One easy handle driven through a multi handle of its own. The multi handle lets the client stop
// after the response head and let the body wait, paused, until the caller has looked at the status:
// an answer that is not accepted is dropped before any byte of its body is kept.
struct HttpClient::State {
  enum class Phase { head, body };

  // Cuts short the wait of curl_multi_poll from the thread that asks the client to stop, so a stop is
  // seen at once and not at the end of the current wait. curl_multi_wakeup may be called from any thread.
  struct Wake {
    CURLM* multi;
    void operator()() const noexcept { curl_multi_wakeup(multi); }
  };

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* json_accept = nullptr;
  std::stop_token stop;
  std::optional<std::stop_callback<Wake>> wake;

  // The request in flight.
  bool attached = false;
  Phase phase = Phase::head;
  bool head_complete = false;
  long status = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool too_large = false;
  bool out_of_memory = false;
  std::size_t limit = 0;
  std::string bytes;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  ~State() {
    // First, so that no stop can wake a multi handle that is being cleaned up.
    wake.reset();
    detach();
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(json_accept);
  }

  // Ends the transfer in flight, if any, wherever it stands.
  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi, easy);
      attached = false;
    }
  }

  // Runs the transfer until `stop` holds or the transfer has ended. The transfer's own total time
  // limit bounds every wait in here.
  template <typename Stop>
  void run(Stop stop) {
    while (!done && !stop()) {
      if (given_up()) return;
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        finish(CURLE_RECV_ERROR);
        return;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) finish(message->data.result);
      }
      if (done || stop()) return;
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        finish(CURLE_RECV_ERROR);
        return;
      }
    }
  }

  // Ends the transfer as failed once the client has been asked to stop.
  bool given_up() {
    if (!stop.stop_requested()) return false;
    if (!done) finish(CURLE_ABORTED_BY_CALLBACK);
    return true;
  }

  void finish(CURLcode code) {
    done = true;
    result = code;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& self = *static_cast<State*>(user);
    const std::size_t length = size * count;
    const std::string_view line{data, length};
    // Trailer lines after the body carry nothing the program uses.
    if (self.head_complete) return length;
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self.easy, CURLINFO_RESPONSE_CODE, &code);
      // Interim 1xx heads are followed by the real one.
      if (code < 100 || code >= 200) {
        self.status = code;
        self.head_complete = true;
      }
    }
    return length;
  }

  // Called by the library while it works on a transfer, at least once a second: a non-zero answer aborts
  // the transfer, also in the middle of a long call of curl_multi_perform.
  static int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return static_cast<State*>(user)->stop.stop_requested() ? 1 : 0;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& self = *static_cast<State*>(user);
    const std::size_t length = size * count;
    // Until the caller asks for the body, its first piece waits in the library.
    if (self.phase == Phase::head) return CURL_WRITEFUNC_PAUSE;
    if (length == 0) return 0;
    // Checked before the piece is kept, so a body never grows past its limit and a long one is
    // refused at once rather than read to its end.
    if (length > self.limit - self.bytes.size()) {
      self.too_large = true;
      return 0;
    }
    try {
      self.bytes.append(data, length);
    } catch (const std::bad_alloc&) {
      self.out_of_memory = true;
      return 0;
    }
    return length;
  }
};

std::string discovery_status_message(long status) {
  return "Desktop discovery returned HTTP " + std::to_string(status) +
         ". Ask IT to check the server address and desktop support.";
}

HttpClient::HttpClient(std::unique_ptr<State> state) : m_state(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(std::stop_token stop) {
  const auto fail = std::unexpected(std::string(kCannotStartSecureConnection));
  if (!global_init()) return fail;
  auto state = std::make_unique<State>();
  state->easy = curl_easy_init();
  state->multi = curl_multi_init();
  state->json_accept = curl_slist_append(nullptr, "Accept: application/json");
  if (state->easy == nullptr || state->multi == nullptr || state->json_accept == nullptr) return fail;
  state->stop = stop;
  state->wake.emplace(std::move(stop), State::Wake{state->multi});

  CURL* easy = state->easy;
  // Trust, host check and proxy stay the library's defaults: the system store (no CA file or path of
  // our own), the host name checked, the proxy taken from the environment. Verification is set
  // explicitly anyway so that no default elsewhere can turn it off.
  const bool ok =
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout.count())) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
      // A proxy's answer to CONNECT is not the server's response head.
      curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::on_header) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_HEADERDATA, state.get()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::on_body) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, state.get()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &State::on_progress) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_XFERINFODATA, state.get()) == CURLE_OK &&
      curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!ok) return fail;
  return HttpClient(std::move(state));
}

std::expected<Response, std::string> HttpClient::get(const url::Url& url, Accept accept) {
  State& s = *m_state;
  s.detach();
  s.phase = State::Phase::head;
  s.head_complete = false;
  s.status = 0;
  s.done = false;
  s.result = CURLE_OK;
  s.too_large = false;
  s.out_of_memory = false;
  s.limit = 0;
  s.bytes = std::string();

  const auto no_head = std::unexpected(std::string(kNoSecureConnection));
  if (s.stop.stop_requested()) return no_head;
  // Without a header list of its own the library sends its default "Accept: */*".
  if (curl_easy_setopt(s.easy, CURLOPT_URL, url.href().c_str()) != CURLE_OK ||
      curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, accept == Accept::json ? s.json_accept : nullptr) !=
          CURLE_OK) {
    return no_head;
  }
  if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return no_head;
  s.attached = true;
  s.run([&s] { return s.head_complete; });
  if (!s.head_complete) {
    s.detach();
    return no_head;
  }
  return Response(m_state.get(), s.status);
}

Response::Response(Response&& other) noexcept
    : m_client(std::exchange(other.m_client, nullptr)), m_status(other.m_status) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    release();
    m_client = std::exchange(other.m_client, nullptr);
    m_status = other.m_status;
  }
  return *this;
}

Response::~Response() { release(); }

void Response::release() {
  if (m_client != nullptr) {
    m_client->detach();
    m_client->bytes = std::string();
    m_client = nullptr;
  }
}

std::expected<std::string, std::string> body(Response response, std::size_t limit) {
  if (response.m_client == nullptr) return std::unexpected(std::string(kConnectionInterrupted));
  HttpClient::State& s = *response.m_client;
  s.phase = HttpClient::State::Phase::body;
  s.limit = limit;
  s.bytes = std::string();
  if (!s.done) {
    // Resuming hands over the piece held back at the head, possibly from inside this call.
    if (curl_easy_pause(s.easy, CURLPAUSE_CONT) != CURLE_OK && !s.too_large) s.finish(CURLE_RECV_ERROR);
    if (!s.too_large) s.run([&s] { return s.too_large || s.out_of_memory; });
  }
  if (s.too_large) return std::unexpected(std::string(kResponseTooLarge));
  if (s.out_of_memory || s.result != CURLE_OK) return std::unexpected(std::string(kConnectionInterrupted));
  return std::exchange(s.bytes, std::string());
}

std::optional<std::string_view> logo_type(std::string_view bytes) {
  if (bytes.starts_with(kPngSignature)) return "png";
  if (bytes.starts_with(kJpegSignature)) return "jpeg";
  return std::nullopt;
}

std::optional<std::string> load_logo(HttpClient& client, const url::Url& logo_url) {
  auto response = client.get(logo_url, Accept::any);
  if (!response || response->status() != 200) return std::nullopt;
  const auto bytes = body(std::move(*response), kLogoBodyLimit);
  if (!bytes) return std::nullopt;
  // The content type the server announces is not trusted; the bytes decide.
  const auto type = logo_type(*bytes);
  if (!type) return std::nullopt;
  std::string data_url = "data:image/";
  data_url += *type;
  data_url += ";base64,";
  data_url += base64_encode(*bytes);
  return data_url;
}

namespace {

std::expected<Verified, std::string> verify_steps(const url::Url& server, const Uuid& id, bool managed,
                                                  std::stop_token stop) {
  auto client = HttpClient::create(std::move(stop));
  if (!client) return std::unexpected(client.error());

  const auto discovery_url = url::Url::parse(kDiscoveryPath, &server);
  if (!discovery_url) return std::unexpected(std::string(kNoSecureConnection));
  auto response = client->get(*discovery_url, Accept::json);
  if (!response) return std::unexpected(response.error());
  if (response->status() != 200) return std::unexpected(discovery_status_message(response->status()));

  const auto document = body(std::move(*response), kDiscoveryBodyLimit);
  if (!document) return std::unexpected(document.error());
  const auto manifest = read_manifest(*document);
  if (!manifest) return std::unexpected(manifest.error());
  auto values = apply_field_rules(*manifest, server);
  if (!values) return std::unexpected(values.error());

  std::optional<std::string> logo;
  if (values->logo_url) logo = load_logo(*client, *values->logo_url);

  return Verified{
      .fresh_profile = Profile{.id = id,
                               .server = server,
                               .name = std::move(values->name),
                               .accent = std::move(values->accent),
                               .logo = std::move(logo),
                               .managed = managed},
      .login_url = std::move(values->login_url),
      .sso_urls = std::move(values->sso_origins),
  };
}

}  // namespace

std::expected<Verified, std::string> verify(const url::Url& server, const Uuid& id, bool managed,
                                          std::stop_token stop) {
  // A verification given up says so, whichever step it was at; and it gives no profile, since a logo
  // request cut short would otherwise pass for a server without a logo.
  const auto interrupted = std::unexpected(std::string(kConnectionInterrupted));
  if (stop.stop_requested()) return interrupted;
  auto result = verify_steps(server, id, managed, stop);
  if (stop.stop_requested()) return interrupted;
  return result;
}

}  // namespace protocol
