// Behaviour of url::Url beyond the shared conformance data: byte input that is not UTF-8, the
// accessors the program relies on, origins, and properties that must hold for every input.
#include "url/url.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace {

std::string href_or_failure(std::string_view input, const char* base = nullptr) {
  std::expected<url::Url, std::string> base_url = std::unexpected(std::string());
  if (base != nullptr) {
    base_url = url::Url::parse(base);
    if (!base_url) return "base failed";
  }
  auto result = url::Url::parse(input, base_url ? &*base_url : nullptr);
  return result ? result->href() : "failure";
}

TEST(UrlBytes, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string_view input;
    const char* expected;
  };
  const Case cases[] = {
      {"https://example.com/\xFF", "https://example.com/%EF%BF%BD"},
      // A truncated sequence is one replacement; the byte that ends it is read again.
      {"https://example.com/\xE2\x82", "https://example.com/%EF%BF%BD"},
      {"https://example.com/\xE2\x82x", "https://example.com/%EF%BF%BDx"},
      // Encoded surrogates and overlong forms are refused byte by byte.
      {"https://example.com/\xED\xA0\x80", "https://example.com/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"https://example.com/?\xC0\xAF", "https://example.com/?%EF%BF%BD%EF%BF%BD"},
      {"https://example.com/#\x80", "https://example.com/#%EF%BF%BD"},
      {"https://example.com/\xF0\x9F\x98\x80", "https://example.com/%F0%9F%98%80"},
      {"halvix:\xF4\x90\x80\x80", "halvix:%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"halvix://h\xFFst/", "halvix://h%EF%BF%BDst/"},
      // Embedded NUL bytes are ordinary code points, not the end of the text.
      {std::string_view("https://example.com/a\0b", 23), "https://example.com/a%00b"},
      // In a domain the replacement character is not allowed, whether raw or percent-encoded.
      {"https://ex\xFFmple.com/", "failure"},
      {"https://ex%FFample.com/", "failure"},
      {"https://ex%C3%A9mple.com/", "https://xn--exmple-cva.com/"},
  };
  for (const Case& c : cases) EXPECT_EQ(href_or_failure(c.input), c.expected) << c.input;
}

TEST(UrlHosts, NumbersThatOverflowAreRefusedNotWrapped) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"http://4294967295/", "http://255.255.255.255/"},
      {"http://4294967296/", "failure"},
      {"http://18446744073709551617/", "failure"},  // 2^64 + 1
      {"http://0x100000000000000000001/", "failure"},
      {"http://1.18446744073709551617/", "failure"},
      {"http://0xffffffff/", "http://255.255.255.255/"},
      {"http://037777777777/", "http://255.255.255.255/"},
      {"http://1.2.65535/", "http://1.2.255.255/"},
      {"http://1.2.65536/", "failure"},
      {"http://example.com:65535/", "http://example.com:65535/"},
      {"http://example.com:18446744073709551617/", "failure"},
      {"http://example.com:000000000000000000000080/", "http://example.com/"},
  };
  for (const Case& c : cases) EXPECT_EQ(href_or_failure(c.input), c.expected) << c.input;
}

TEST(UrlHosts, LongDomainsAreCheckedAsAWhole) {
  // Long internationalised domains are converted in parts; a right-to-left label anywhere makes
  // every label subject to the Bidi Rule, however far apart the two are.
  std::string labels;
  std::string converted;
  for (int i = 0; i < 1000; ++i) {
    labels += "b\xC3\xBC" "cher.";
    converted += "xn--bcher-kva.";
  }
  struct Case {
    std::string host;
    std::string expected;  // the host, or "failure"
  };
  const Case cases[] = {
      {labels + "example", converted + "example"},
      {labels + "1a", converted + "1a"},
      {"\xD7\x90." + labels + "a", "xn--4db." + converted + "a"},
      {"\xD7\x90." + labels + "1a", "failure"},
      {"1a." + labels + "\xD7\x90", "failure"},
      {labels + "a\xE3\x80\x82" + labels + "x", converted + "a." + converted + "x"},
      {labels + "a\xE2\x80\x8D" "b", "failure"},  // a joiner outside its allowed context
      {labels + "xn--a." + labels, "failure"},     // invalid Punycode in a non-ASCII domain
  };
  for (const Case& c : cases) {
    auto result = url::Url::parse("https://" + c.host + "/");
    std::string actual = result ? result->host() : "failure";
    EXPECT_TRUE(actual == c.expected) << "host of " << c.host.size() << " bytes ending in "
                                      << c.host.substr(c.host.size() - 12) << " gave "
                                      << actual.substr(0, 40);
  }
}

TEST(UrlAccessors, ReportTheComponents) {
  auto u = url::Url::parse("HTTPS://us%65r:p@ss@[::FFFF:192.168.0.1]:8443/a/./b/../c?q=1#f");
  ASSERT_TRUE(u.has_value()) << u.error();
  EXPECT_EQ(u->href(), "https://us%65r:p%40ss@[::ffff:c0a8:1]:8443/a/c?q=1#f");
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_TRUE(u->is_special());
  EXPECT_EQ(u->username(), "us%65r");
  EXPECT_EQ(u->password(), "p%40ss");
  EXPECT_TRUE(u->has_credentials());
  EXPECT_TRUE(u->has_host());
  EXPECT_EQ(u->host(), "[::ffff:c0a8:1]");
  EXPECT_EQ(u->port(), 8443);
  EXPECT_FALSE(u->has_opaque_path());
  EXPECT_EQ(u->path(), "/a/c");
  EXPECT_EQ(u->query(), "q=1");
  EXPECT_EQ(u->fragment(), "f");
  EXPECT_EQ(u->serialize_without_fragment(), "https://us%65r:p%40ss@[::ffff:c0a8:1]:8443/a/c?q=1");
}

TEST(UrlAccessors, NullAndEmptyComponentsDiffer) {
  auto empty = url::Url::parse("https://example.com/?#");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->query(), "");
  EXPECT_EQ(empty->fragment(), "");
  EXPECT_EQ(empty->serialize_without_fragment(), "https://example.com/?");

  auto none = url::Url::parse("https://example.com/");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->query().has_value());
  EXPECT_FALSE(none->fragment().has_value());
  EXPECT_EQ(none->serialize_without_fragment(), "https://example.com/");

  // The empty host of a file URL is a host; an opaque-path URL has none.
  auto file = url::Url::parse("file:///etc/hosts");
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->has_host());
  EXPECT_EQ(file->host(), "");
  auto opaque = url::Url::parse("halvix:open?id=1");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->is_special());
  EXPECT_EQ(opaque->path(), "open");
  EXPECT_EQ(opaque->query(), "id=1");
}

TEST(UrlAccessors, DefaultPorts) {
  EXPECT_EQ(url::default_port("http"), 80);
  EXPECT_EQ(url::default_port("https"), 443);
  EXPECT_EQ(url::default_port("ws"), 80);
  EXPECT_EQ(url::default_port("wss"), 443);
  EXPECT_EQ(url::default_port("ftp"), 21);
  EXPECT_EQ(url::default_port("file"), std::nullopt);
  EXPECT_EQ(url::default_port("halvix"), std::nullopt);
  EXPECT_EQ(url::default_port("HTTPS"), std::nullopt);  // schemes are compared after lower-casing
}

url::Origin origin_of(const char* text) {
  auto u = url::Url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? u->origin() : url::Origin{};
}

TEST(UrlOrigins, SerialiseAndCompare) {
  struct Case {
    const char* url;
    const char* serialized;
  };
  const Case cases[] = {
      {"https://Example.com:443/x", "https://example.com"},
      {"https://example.com:8443/x", "https://example.com:8443"},
      {"http://[::1]:80/", "http://[::1]"},
      {"wss://example.com/", "wss://example.com"},
      {"ftp://example.com:21/", "ftp://example.com"},
      {"blob:https://example.com:8443/uuid", "https://example.com:8443"},
      {"blob:ftp://example.com/uuid", "null"},
      {"blob:blob:https://example.com/", "null"},
      {"file:///tmp/x", "null"},
      {"halvix://host/x", "null"},
      {"data:text/plain,x", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_of(c.url).serialize(), c.serialized) << c.url;

  EXPECT_TRUE(origin_of("https://example.com/a").same_origin(origin_of("https://EXAMPLE.com:443/b?c")));
  EXPECT_TRUE(origin_of("blob:https://example.com/u").same_origin(origin_of("https://example.com/")));
  EXPECT_FALSE(origin_of("https://example.com/").same_origin(origin_of("http://example.com/")));
  EXPECT_FALSE(origin_of("https://example.com/").same_origin(origin_of("https://example.com:8443/")));
  EXPECT_FALSE(origin_of("https://example.com/").same_origin(origin_of("https://www.example.com/")));
  // Opaque origins are never the same origin, not even as copies of one another.
  url::Origin opaque = origin_of("file:///tmp/x");
  EXPECT_FALSE(opaque.same_origin(opaque));
}

TEST(UrlParser, LongInputsKeepTheirMeaning) {
  // Deep dot-segment chains and many nested "@" signs exercise the paths whose cost must stay
  // proportional to the input; the results must still be exact.
  std::string deep = "https://example.com/";
  for (int i = 0; i < 20000; ++i) deep += "a/";
  for (int i = 0; i < 20001; ++i) deep += "../";
  deep += "end";
  EXPECT_EQ(href_or_failure(deep), "https://example.com/end");

  std::string ats = "https://";
  for (int i = 0; i < 5000; ++i) ats += "u@";
  ats += "example.com/";
  // Every "@" but the last belongs to the user name.
  std::string expected = "https://u";
  for (int i = 1; i < 5000; ++i) expected += "%40u";
  expected += "@example.com/";
  EXPECT_TRUE(href_or_failure(ats) == expected);
}

// Properties that hold for every successful parse: the serialisation is printable ASCII and
// parsing it again gives the same URL. Random inputs are built from the characters that steer
// the parser, plus arbitrary bytes.
TEST(UrlParser, RandomInputsNeverCrashAndSerialiseStably) {
  static constexpr std::string_view kPieces[] = {
      "http:", "https:", "file:", "halvix:", "ws:", "blob:", "/", "//", "\\", ".", "..", "%2e", ":",
      "@", "?", "#", "[", "]", "::", "1", "0x", "255", "C:", "|", "%", "%41", "%ff", " ", "\t", "a",
      "Z", "xn--", "\xC3\xA9", "\xE2\x80\x8D", "\xFF", "\xC0", "\xF0\x9F", "localhost", "-", "^",
  };
  std::mt19937 random(20260101);
  const char* bases[] = {nullptr, "https://example.com/a/b?c#d", "file:///C:/dir/file", "halvix:opaque"};
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    const int pieces = static_cast<int>(random() % 12);
    for (int i = 0; i < pieces; ++i) {
      if (random() % 8 == 0) {
        input += static_cast<char>(random() % 256);
      } else {
        input += kPieces[random() % std::size(kPieces)];
      }
    }
    const char* base_text = bases[random() % std::size(bases)];
    std::expected<url::Url, std::string> base = std::unexpected(std::string());
    if (base_text != nullptr) base = url::Url::parse(base_text);
    auto parsed = url::Url::parse(input, base ? &*base : nullptr);
    if (!parsed) {
      EXPECT_FALSE(parsed.error().empty());
      continue;
    }
    const std::string& href = parsed->href();
    for (char ch : href) {
      ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << "input: " << input << " href: " << href;
    }
    auto again = url::Url::parse(href);
    ASSERT_TRUE(again.has_value()) << "input: " << input << " href: " << href;
    EXPECT_EQ(again->href(), href) << "input: " << input;
    EXPECT_EQ(again->origin().serialize(), parsed->origin().serialize()) << "input: " << input;
  }
}

TEST(UrlParser, FailureNamesTheValidationError) {
  auto result = url::Url::parse("https://example.com:99999/");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid URL: port-out-of-range");
  result = url::Url::parse("relative/path");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "invalid URL: missing-scheme-non-relative-URL");
}

}  // namespace
