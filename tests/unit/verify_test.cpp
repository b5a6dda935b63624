// The verification client against real HTTPS servers on 127.0.0.1. Tests that need the client to
// trust the servers skip unless run under tests/support/with_test_ca (as CTest runs them).
#include "protocol/verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "https_server.h"
#include "protocol/base64.h"
#include "protocol/manifest.h"
#include "test_ca.h"

namespace {

using namespace std::chrono_literals;
using protocol::Verified;
using test_support::HttpsServer;
using test_support::Pem;
using test_support::ServerReply;
using test_support::ServerRequest;
using test_support::TestCa;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kDiscovery = "/.well-known/halvix-desktop";
const std::string kPngSignature{"\x89PNG\r\n\x1A\n", 8};
const std::string kJpegSignature{"\xFF\xD8\xFF", 3};
// Long enough to outlast the client's 12-second limit by a wide margin; the server ends it early
// when the test is over.
constexpr auto kPastTimeLimit = 20s;

std::string status_message(int status) {
  return "Desktop discovery returned HTTP " + std::to_string(status) +
         ". Ask IT to check the server address and desktop support.";
}

nlohmann::json document() {
  return {
      {"application", "halvix"},
      {"protocol", 1},
      {"minimum_client_version", "0.1.0"},
      {"login_path", "/sign-in?next=%2Fhome"},
      {"name", "  Example University \n"},
      {"accent", "#12AB9f"},
      {"logo_path", "/assets/logo"},
      {"sso_origins", {"https://sso.example.org", "https://idp.example.net:8443"}},
  };
}

ServerReply json_reply(const nlohmann::json& json) {
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = json.dump()};
}

HttpsServer::Handler fixed(ServerReply reply) {
  return [reply](const ServerRequest&) { return reply; };
}

std::string png(std::size_t size) {
  std::string bytes = kPngSignature;
  for (std::size_t i = bytes.size(); i < size; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  bytes.resize(size);
  return bytes;
}

std::string png_data_url(const std::string& bytes) { return "data:image/png;base64," + protocol::base64_encode(bytes); }

// A server certificate for 127.0.0.1 and localhost from the trusted test CA, made once per process.
const std::expected<Pem, std::string>& trusted_certificate() {
  static const std::expected<Pem, std::string> pem = []() -> std::expected<Pem, std::string> {
    const auto& ca = test_support::trusted_test_ca();
    if (!ca) return std::unexpected(ca.error());
    return ca->issue({"localhost"}, {"127.0.0.1"});
  }();
  return pem;
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!trusted_certificate()) GTEST_SKIP() << trusted_certificate().error();
  }

  std::unique_ptr<HttpsServer> serve(std::map<std::string, HttpsServer::Handler> routes,
                                     const Pem& certificate) {
    auto server = HttpsServer::start(certificate, std::move(routes));
    if (!server) ADD_FAILURE() << server.error();
    return server ? std::move(*server) : nullptr;
  }

  std::unique_ptr<HttpsServer> serve(std::map<std::string, HttpsServer::Handler> routes) {
    return serve(std::move(routes), *trusted_certificate());
  }

  // A server that publishes `json` and answers the logo path with `logo`.
  std::unique_ptr<HttpsServer> serve_document(const nlohmann::json& json, ServerReply logo) {
    return serve({{kDiscovery, fixed(json_reply(json))}, {"/assets/logo", fixed(std::move(logo))}});
  }

  static url::Url server_url(const HttpsServer& server) { return *url::Url::parse(server.url()); }

  std::expected<Verified, std::string> verify(const HttpsServer& server, bool managed = false) {
    return protocol::verify(server_url(server), m_id, managed);
  }

  protocol::Uuid m_id = *protocol::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
};

TEST_F(VerifyTest, BuildsTheFreshProfileFromTheDocumentAndTheGivenValues) {
  const std::string logo = png(300);
  auto json = document();
  // Whatever the document says about these, the record takes the values given to the verification.
  json["id"] = "11111111-2222-4333-8444-555555555555";
  json["server"] = "https://elsewhere.example/";
  json["managed"] = false;
  auto server = serve_document(json, {.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = logo});
  ASSERT_TRUE(server);

  for (const bool managed : {true, false}) {
    const auto verified = verify(*server, managed);
    ASSERT_TRUE(verified) << verified.error();
    const protocol::Profile& profile = verified->fresh_profile;
    EXPECT_EQ(profile.id, m_id);
    EXPECT_EQ(profile.server.href(), server->url());
    EXPECT_EQ(profile.managed, managed);
    EXPECT_EQ(profile.name, "Example University");
    EXPECT_EQ(profile.accent, "#12AB9f");
    EXPECT_EQ(profile.logo, png_data_url(logo));
    EXPECT_EQ(verified->login_url.href(), server->url() + "sign-in?next=%2Fhome");
    ASSERT_THAT(verified->sso_urls, SizeIs(2));
    EXPECT_EQ(verified->sso_urls[0].href(), "https://sso.example.org/");
    EXPECT_EQ(verified->sso_urls[1].href(), "https://idp.example.net:8443/");
  }
  // Nothing is cached between verifications: each one fetched the document and the logo again.
  EXPECT_THAT(server->requests_for(kDiscovery), SizeIs(2));
  EXPECT_THAT(server->requests_for("/assets/logo"), SizeIs(2));
}

TEST_F(VerifyTest, RequestsCarryTheirOwnAcceptHeaderAndNoCookieOrCompression) {
  // The document sets a cookie; a client that kept cookies would send it with the logo request.
  ServerReply discovery = json_reply(document());
  discovery.headers.emplace_back("Set-Cookie", "session=abc; Path=/");
  auto server = serve({{kDiscovery, fixed(discovery)}, {"/assets/logo", fixed({.body = png(64)})}});
  ASSERT_TRUE(server);
  ASSERT_TRUE(verify(*server));

  const auto requests = server->requests();
  ASSERT_THAT(requests, SizeIs(2));
  EXPECT_EQ(requests[0].path, kDiscovery);
  EXPECT_EQ(requests[1].path, "/assets/logo");
  EXPECT_THAT(requests[0].header_values("Accept"), ElementsAre("application/json"));
  EXPECT_THAT(requests[1].header_values("Accept"), ElementsAre("*/*"));
  for (const auto& request : requests) {
    SCOPED_TRACE(request.path);
    EXPECT_EQ(request.method, "GET");
    // No compression is asked for and no cookie is kept.
    EXPECT_THAT(request.header_values("Accept-Encoding"), IsEmpty());
    EXPECT_THAT(request.header_values("Cookie"), IsEmpty());
  }
}

TEST_F(VerifyTest, AnyStatusButOkIsRefusedBeforeTheBodyIsRead) {
  struct Case {
    int status;
    ServerReply reply;
  };
  const std::vector<Case> cases = {
      // A redirect is an answer like any other and is not followed.
      {301, {.status = 301, .headers = {{"Location", "/moved"}}}},
      {302, {.status = 302, .headers = {{"Location", "/moved"}}}},
      // Success codes other than 200 do not carry a document.
      {204, {.status = 204}},
      {206, {.status = 206, .headers = {{"Content-Range", "bytes 0-9/100"}}, .body = "0123456789"}},
      // The status decides even when the body would be far too large to read.
      {404, {.status = 404, .body = std::string(4 * 1024 * 1024, 'x')}},
      {500, {.status = 500, .body = "internal error"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.status);
    auto server = serve({{kDiscovery, fixed(test.reply)}, {"/moved", fixed(json_reply(document()))}});
    ASSERT_TRUE(server);
    const auto verified = verify(*server);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), status_message(test.status));
    EXPECT_THAT(server->requests_for("/moved"), IsEmpty());
  }
}

TEST_F(VerifyTest, DiscoveryBodyLimitIsExact) {
  auto json = document();
  json.erase("logo_path");
  const std::string text = json.dump();
  // White space may follow the document, so padding makes a valid document of any length.
  const auto padded = [&](std::size_t size) { return text + std::string(size - text.size(), ' '); };
  struct Case {
    std::string name;
    ServerReply reply;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", {.body = padded(32768)}, std::nullopt},
      {"one byte more", {.body = padded(32769)}, "The server response was too large."},
      {"far more", {.body = padded(1024 * 1024)}, "The server response was too large."},
      // A chunked body whose end never comes is refused as soon as it passes the limit, not when the
      // time runs out.
      {"too large and held open",
       {.body = padded(40000), .hold_open = kPastTimeLimit},
       "The server response was too large."},
      {"empty", {.body = ""}, std::string(protocol::kNoDiscoveryDocument)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto server = serve({{kDiscovery, fixed(test.reply)}});
    ASSERT_TRUE(server);
    const auto verified = verify(*server);
    if (test.error) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *test.error);
    } else {
      EXPECT_TRUE(verified) << verified.error();
    }
  }
}

TEST_F(VerifyTest, FieldRuleMessagesEndTheVerification) {
  struct Case {
    std::string key;
    nlohmann::json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"protocol", 2, "This server does not support Halvix desktop protocol 1."},
      {"protocol", "1", std::string(protocol::kNoDiscoveryDocument)},
      {"name", " \t ", "The institution name is missing or invalid."},
      {"sso_origins", {"https://sso.example.org/path"},
       "Use an HTTPS origin without a path, credentials, query, or fragment."},
      {"minimum_client_version", "0.2.0", "This institution requires Halvix Desktop 0.2.0 or newer."},
      // A logo path that cannot be used fails the verification; only a logo that cannot be fetched
      // is optional.
      {"logo_path", "", "The server supplied an invalid desktop path."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.key + " = " + test.value.dump());
    auto json = document();
    json[test.key] = test.value;
    auto server = serve_document(json, {.status = 200, .body = png(64)});
    ASSERT_TRUE(server);
    const auto verified = verify(*server);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), test.error);
    // A refused document never leads to the logo request.
    EXPECT_THAT(server->requests_for("/assets/logo"), IsEmpty());
  }
}

TEST_F(VerifyTest, LogoIsKeptOnlyWhenItIsAnAcceptedImage) {
  const std::string jpeg = kJpegSignature + std::string("\xE0\x00\x10JFIF", 7);
  struct Case {
    std::string name;
    ServerReply reply;
    std::optional<std::string> logo;
  };
  const std::vector<Case> cases = {
      {"png", {.body = png(1000)}, png_data_url(png(1000))},
      {"png of exactly the limit", {.body = png(131072)}, png_data_url(png(131072))},
      {"png one byte over the limit", {.body = png(131073)}, std::nullopt},
      // The bytes decide, not the announced type.
      {"jpeg announced as png",
       {.headers = {{"Content-Type", "image/png"}}, .body = jpeg},
       "data:image/jpeg;base64," + protocol::base64_encode(jpeg)},
      {"bare jpeg signature", {.body = kJpegSignature}, "data:image/jpeg;base64,/9j/"},
      {"png shorter than its signature", {.body = kPngSignature.substr(0, 7)}, std::nullopt},
      {"gif", {.headers = {{"Content-Type", "image/gif"}}, .body = "GIF89a\x01\x00\x01\x00"}, std::nullopt},
      {"svg",
       {.headers = {{"Content-Type", "image/svg+xml"}},
        .body = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"},
       std::nullopt},
      {"empty", {.body = ""}, std::nullopt},
      {"not found", {.status = 404, .body = png(100)}, std::nullopt},
      {"redirected", {.status = 302, .headers = {{"Location", "/real-logo"}}}, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto server = serve({{kDiscovery, fixed(json_reply(document()))},
                         {"/assets/logo", fixed(test.reply)},
                         {"/real-logo", fixed({.body = png(100)})}});
    ASSERT_TRUE(server);
    const auto verified = verify(*server);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->fresh_profile.logo, test.logo);
    EXPECT_THAT(server->requests_for("/real-logo"), IsEmpty());
  }
}

TEST_F(VerifyTest, WithoutALogoPathNoLogoIsRequested) {
  for (const bool absent : {true, false}) {
    SCOPED_TRACE(absent ? "absent" : "null");
    auto json = document();
    if (absent) {
      json.erase("logo_path");
    } else {
      json["logo_path"] = nullptr;
    }
    auto server = serve_document(json, {.body = png(64)});
    ASSERT_TRUE(server);
    const auto verified = verify(*server);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->fresh_profile.logo, std::nullopt);
    EXPECT_THAT(server->requests_for("/assets/logo"), IsEmpty());
  }
}

TEST_F(VerifyTest, ServersThatCannotBeTrustedGiveTheSecureConnectionMessage) {
  const std::string message = std::string(protocol::kNoSecureConnection);
  auto stranger = TestCa::create("Unknown CA");
  ASSERT_TRUE(stranger) << stranger.error();
  auto untrusted = stranger->issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(untrusted) << untrusted.error();
  auto other_host = test_support::trusted_test_ca()->issue({"other.example"}, {"192.0.2.7"});
  ASSERT_TRUE(other_host) << other_host.error();

  for (const auto& [name, certificate] : {std::pair{"issued by an unknown CA", *untrusted},
                                          std::pair{"issued for another host", *other_host}}) {
    SCOPED_TRACE(name);
    auto server = serve({{kDiscovery, fixed(json_reply(document()))}}, certificate);
    ASSERT_TRUE(server);
    const auto verified = verify(*server);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), message);
    // The handshake failed, so no request ever reached the server.
    EXPECT_THAT(server->requests(), IsEmpty());
  }
}

TEST_F(VerifyTest, VerificationsRunSideBySideWithoutSharingAnything) {
  // The server answers slowly so that all verifications are in flight at the same time.
  auto server = serve({{kDiscovery, fixed({.body = document().dump(), .delay_head = 300ms})},
                       {"/assets/logo", fixed({.body = png(2000)})}});
  ASSERT_TRUE(server);
  constexpr int kCount = 6;
  std::vector<protocol::Uuid> ids;
  std::vector<std::future<std::expected<Verified, std::string>>> results;
  for (int i = 0; i < kCount; ++i) {
    ids.push_back(protocol::Uuid::random_v4());
    results.push_back(std::async(std::launch::async, [&server, id = ids.back(), i] {
      return protocol::verify(server_url(*server), id, i % 2 == 0);
    }));
  }
  for (int i = 0; i < kCount; ++i) {
    const auto verified = results[i].get();
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->fresh_profile.id, ids[i]);
    EXPECT_EQ(verified->fresh_profile.managed, i % 2 == 0);
    EXPECT_EQ(verified->fresh_profile.logo, png_data_url(png(2000)));
  }
  EXPECT_THAT(server->requests_for(kDiscovery), SizeIs(kCount));
}

// When the application ends, a verification in flight is given up at once, wherever it waits, rather
// than at the end of its 12-second limit; one asked to stop before it starts sends nothing.
TEST_F(VerifyTest, StoppedVerificationEndsAtOnceWhereverItWaits) {
  struct Case {
    const char* name;
    std::map<std::string, HttpsServer::Handler> routes;
    const char* waits_on;  // the path whose request is in flight when the stop comes
  };
  const std::vector<Case> cases = {
      {"head not sent", {{kDiscovery, fixed({.body = document().dump(), .delay_head = kPastTimeLimit})}}, kDiscovery},
      {"discovery body held open", {{kDiscovery, fixed({.body = "{\"application\":", .hold_open = kPastTimeLimit})}},
       kDiscovery},
      {"logo held open",
       {{kDiscovery, fixed(json_reply(document()))}, {"/assets/logo", fixed({.body = png(100), .hold_open = kPastTimeLimit})}},
       "/assets/logo"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto server = serve(test.routes);
    ASSERT_TRUE(server);
    std::stop_source stop;
    // The client gives up by its own time limit at the latest, so the request has reached the server by
    // then or never will.
    const auto end = std::chrono::steady_clock::now() + protocol::kRequestTimeout;
    auto result = std::async(std::launch::async, [&server, &stop, this] {
      return protocol::verify(server_url(*server), m_id, false, stop.get_token());
    });
    while (server->requests_for(test.waits_on).empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_THAT(server->requests_for(test.waits_on), SizeIs(1));
    stop.request_stop();
    // A stop that is not heeded leaves the request to the client's 12-second limit; half of it is far
    // longer than a stop takes on a busy machine under a sanitizer, and far shorter than that limit.
    ASSERT_EQ(result.wait_until(std::chrono::steady_clock::now() + protocol::kRequestTimeout / 2),
              std::future_status::ready)
        << "the verification went on after the stop";
    const auto verified = result.get();
    ASSERT_FALSE(verified) << "a verification given up must not give a profile";
    EXPECT_EQ(verified.error(), protocol::kConnectionInterrupted);
  }

  auto server = serve({{kDiscovery, fixed(json_reply(document()))}});
  ASSERT_TRUE(server);
  std::stop_source stop;
  stop.request_stop();
  const auto verified = protocol::verify(server_url(*server), m_id, false, stop.get_token());
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), protocol::kConnectionInterrupted);
  EXPECT_THAT(server->requests(), IsEmpty());
}

TEST(VerifyOffline, NoServerGivesTheSecureConnectionMessage) {
  // A port that was just in use and is closed again refuses the connection.
  std::string url;
  {
    auto ca = TestCa::create("Throwaway CA");
    ASSERT_TRUE(ca) << ca.error();
    auto certificate = ca->issue({}, {"127.0.0.1"});
    ASSERT_TRUE(certificate) << certificate.error();
    auto server = HttpsServer::start(*certificate, {});
    ASSERT_TRUE(server) << server.error();
    url = (*server)->url();
  }
  const auto verified = protocol::verify(*url::Url::parse(url), protocol::Uuid::random_v4(), false);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), protocol::kNoSecureConnection);
}

TEST(VerifyOffline, LogoTypeComesFromTheSignatureAlone) {
  struct Case {
    std::string bytes;
    std::optional<std::string_view> type;
  };
  const std::vector<Case> cases = {
      {kPngSignature, "png"},
      {kPngSignature + "rest", "png"},
      {kPngSignature.substr(0, 7), std::nullopt},
      {std::string("\x89PNG\r\n\x1A\x0B", 8), std::nullopt},
      {kJpegSignature, "jpeg"},
      {kJpegSignature.substr(0, 2), std::nullopt},
      {"GIF89a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.bytes));
    EXPECT_EQ(protocol::logo_type(test.bytes), test.type);
  }
}

// Each of these waits out the client's 12-second limit; CTest runs them as separate tests.
class VerifySlow : public VerifyTest {};

TEST_F(VerifySlow, HeadNotSentWithinTimeLimit) {
  auto server = serve({{kDiscovery, fixed({.body = document().dump(), .delay_head = kPastTimeLimit})}});
  ASSERT_TRUE(server);
  const auto verified = verify(*server);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), protocol::kNoSecureConnection);
}

TEST_F(VerifySlow, DiscoveryBodyHeldOpenPastTimeLimit) {
  auto server = serve({{kDiscovery, fixed({.body = "{\"application\":", .hold_open = kPastTimeLimit})}});
  ASSERT_TRUE(server);
  const auto verified = verify(*server);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), "The connection was interrupted.");
}

TEST_F(VerifySlow, LogoHeldOpenPastTimeLimit) {
  auto server = serve_document(document(), {.body = png(100), .hold_open = kPastTimeLimit});
  ASSERT_TRUE(server);
  const auto verified = verify(*server);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->fresh_profile.logo, std::nullopt);
  EXPECT_EQ(verified->fresh_profile.name, "Example University");
}

}  // namespace
