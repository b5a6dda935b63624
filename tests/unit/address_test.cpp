#include "protocol/address.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using protocol::kIncompleteAddress;
using protocol::kInvalidDesktopPath;
using protocol::kNotAnOrigin;

url::Url parse(std::string_view text) {
  auto parsed = url::Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : *url::Url::parse("https://unused.invalid/");
}

struct ServerCase {
  const char* address;
  const char* expected;  // the server URL's text form, or the message
};

class ServerTest : public testing::TestWithParam<ServerCase> {};

TEST_P(ServerTest, NormalisesOrRefuses) {
  const ServerCase& c = GetParam();
  auto result = protocol::server(c.address);
  std::string actual = result ? result->href() : result.error();
  EXPECT_EQ(actual, c.expected) << "address: " << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    Accepted, ServerTest,
    testing::Values(
        ServerCase{"https://example.edu", "https://example.edu/"},
        ServerCase{"https://example.edu/", "https://example.edu/"},
        // Case, the default port and blanks of any Unicode kind around the text disappear.
        ServerCase{"  HTTPS://Example.EDU:443 \t\n", "https://example.edu/"},
        ServerCase{"\xC2\xA0\xE2\x80\x83https://example.edu\xE2\x80\xA8\xE3\x80\x80", "https://example.edu/"},
        ServerCase{"https://example.edu:8443", "https://example.edu:8443/"},
        ServerCase{"https://example.edu:8443/", "https://example.edu:8443/"},
        ServerCase{"https://example.edu:0443", "https://example.edu/"},
        // The standard reads any number of slashes (or none) after a special scheme.
        ServerCase{"https:example.edu", "https://example.edu/"},
        ServerCase{"https:/example.edu", "https://example.edu/"},
        ServerCase{"https:///example.edu", "https://example.edu/"},
        ServerCase{"https:\\\\example.edu", "https://example.edu/"},
        // Tabs and newlines inside the text are dropped by the parser.
        ServerCase{"https://exa\tmple.e\ndu", "https://example.edu/"},
        ServerCase{"https://B\xC3\xBC" "cher.example", "https://xn--bcher-kva.example/"},
        ServerCase{"https://[2001:DB8::1]:8443", "https://[2001:db8::1]:8443/"},
        ServerCase{"https://0x7f.1", "https://127.0.0.1/"},
        // Empty credentials are no credentials.
        ServerCase{"https://:@example.edu", "https://example.edu/"},
        // A dot segment that resolves to the root leaves the path "/".
        ServerCase{"https://example.edu/a/..", "https://example.edu/"}));

INSTANTIATE_TEST_SUITE_P(
    Incomplete, ServerTest,
    testing::Values(ServerCase{"", kIncompleteAddress.data()},
                    ServerCase{" \t\xE2\x80\x83 ", kIncompleteAddress.data()},
                    ServerCase{"example.edu", kIncompleteAddress.data()},
                    ServerCase{"example.edu/path", kIncompleteAddress.data()},
                    ServerCase{"https://", kIncompleteAddress.data()},
                    ServerCase{"https:///", kIncompleteAddress.data()},
                    ServerCase{"https://exa mple.edu", kIncompleteAddress.data()},
                    ServerCase{"https://example.edu:65536", kIncompleteAddress.data()},
                    ServerCase{"https://example.edu:44x", kIncompleteAddress.data()},
                    ServerCase{"https://[::1", kIncompleteAddress.data()},
                    ServerCase{"https://256.0.0.1", kIncompleteAddress.data()},
                    ServerCase{"https://\xFF\xFE", kIncompleteAddress.data()}));

INSTANTIATE_TEST_SUITE_P(
    NotAnOrigin, ServerTest,
    testing::Values(ServerCase{"http://example.edu", kNotAnOrigin.data()},
                    ServerCase{"wss://example.edu", kNotAnOrigin.data()},
                    ServerCase{"halvix://example.edu", kNotAnOrigin.data()},
                    ServerCase{"mailto:someone@example.edu", kNotAnOrigin.data()},
                    ServerCase{"https://example.edu/app", kNotAnOrigin.data()},
                    ServerCase{"https://example.edu//", kNotAnOrigin.data()},
                    ServerCase{"https://user@example.edu", kNotAnOrigin.data()},
                    ServerCase{"https://:secret@example.edu", kNotAnOrigin.data()},
                    ServerCase{"https://example.edu?", kNotAnOrigin.data()},
                    ServerCase{"https://example.edu/?a=b", kNotAnOrigin.data()},
                    ServerCase{"https://example.edu#", kNotAnOrigin.data()},
                    ServerCase{"https://example.edu/#top", kNotAnOrigin.data()}));

TEST(ServerRule, BlanksInsideTheTextAreLeftToTheParser) {
  // Only the ends are trimmed: a no-break space inside the host is refused by the host parser.
  auto result = protocol::server("https://exa\xC2\xA0mple.edu");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kIncompleteAddress);
}

TEST(ServerRule, ResultIsTheParsedUrl) {
  auto result = protocol::server("https://Example.edu:8443");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->scheme(), "https");
  EXPECT_EQ(result->host(), "example.edu");
  EXPECT_EQ(result->port(), 8443);
  EXPECT_EQ(result->path(), "/");
  EXPECT_FALSE(result->query().has_value());
  EXPECT_FALSE(result->fragment().has_value());
}

TEST(HttpsRule, TellsHttpsUrlsWithHostAndNoCredentials) {
  struct Case {
    const char* url;
    bool expected;
  };
  const Case cases[] = {
      {"https://example.edu/", true},
      {"https://example.edu/any/path?q=1#frag", true},
      {"https://:@example.edu/", true},
      {"https://example.edu:8443/", true},
      {"http://example.edu/", false},
      {"wss://example.edu/", false},
      {"https://user@example.edu/", false},
      {"https://:pass@example.edu/", false},
      {"https://user:pass@example.edu/", false},
      {"halvix:https://example.edu/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(protocol::https(parse(c.url)), c.expected) << c.url;
}

struct PathCase {
  const char* server;
  const char* path;
  const char* expected;  // the resolved URL's href, or the message
};

class SamePathTest : public testing::TestWithParam<PathCase> {};

TEST_P(SamePathTest, ResolvesOnTheServerOrRefuses) {
  const PathCase& c = GetParam();
  url::Url server = parse(c.server);
  auto result = protocol::same_server_path(server, c.path);
  std::string actual = result ? result->href() : result.error();
  EXPECT_EQ(actual, c.expected) << "path: " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Resolved, SamePathTest,
    testing::Values(
        PathCase{"https://example.edu/", "/", "https://example.edu/"},
        PathCase{"https://example.edu/", "/login", "https://example.edu/login"},
        PathCase{"https://example.edu:8443/", "/login", "https://example.edu:8443/login"},
        PathCase{"https://example.edu/", "/a/b/../c", "https://example.edu/a/c"},
        PathCase{"https://example.edu/", "/a/%2e%2E/c", "https://example.edu/c"},
        PathCase{"https://example.edu/", "/../../logo.png", "https://example.edu/logo.png"},
        PathCase{"https://example.edu/", "/login?next=/home", "https://example.edu/login?next=/home"},
        PathCase{"https://example.edu/", "/login?", "https://example.edu/login?"},
        PathCase{"https://example.edu/", "/a b/\xC3\xA9", "https://example.edu/a%20b/%C3%A9"},
        PathCase{"https://[::1]:8443/", "/x", "https://[::1]:8443/x"},
        // A backslash after the first character is a path separator of an https URL.
        PathCase{"https://example.edu/", "/a\\b", "https://example.edu/a/b"}));

INSTANTIATE_TEST_SUITE_P(
    Refused, SamePathTest,
    testing::Values(
        PathCase{"https://example.edu/", "", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "login", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", " /login", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "\t/login", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "//other.example/login", kInvalidDesktopPath.data()},
        // Only the rule on a leading "//" refuses these: they resolve to the server itself.
        PathCase{"https://example.edu/", "//example.edu/x", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu:8443/", "//example.edu:8443/login", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "https://example.edu/login", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "/login#", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "/login#top", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "/#", kInvalidDesktopPath.data()},
        // "/" and a backslash name another authority, as "//" does.
        PathCase{"https://example.edu/", "/\\other.example/login", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "/\\example.edu:8443/login", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "/\\user@example.edu/login", kInvalidDesktopPath.data()},
        // Tabs and newlines vanish before the parser looks, so "/\t/" is "//".
        PathCase{"https://example.edu/", "/\t/other.example/", kInvalidDesktopPath.data()},
        PathCase{"https://example.edu/", "/\\", kInvalidDesktopPath.data()}));

TEST(SameServerPathRule, BackslashReferenceToTheSameAuthorityIsStillResolved) {
  // A backslash reference that names the server's own host and port is the same origin; it is
  // accepted, and its result is an ordinary URL on the server.
  auto result = protocol::same_server_path(parse("https://example.edu/"), "/\\example.edu/login");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->href(), "https://example.edu/login");
}

TEST(SameServerPathRule, ExplicitDefaultPortIsTheSameOrigin) {
  auto result = protocol::same_server_path(parse("https://example.edu/"), "/\\example.edu:443/x");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->href(), "https://example.edu/x");
}

}  // namespace
