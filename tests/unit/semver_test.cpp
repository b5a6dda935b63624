/*
 * Tests protocol::SemVer's parse, which splits a version string into numeric major, minor and
 * patch plus dot-separated pre-release and build identifier lists, and protocol::compare, which
 * orders two parsed values. Texts that parse are fed back through to_string, and texts that must
 * fail must yield an empty optional. Ordering is checked pairwise over an ascending chain, then at
 * the build-metadata and long-number edges.
 */
#include "protocol/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using protocol::SemVer;

TEST(SemVerParse, ReadsNumbersPreReleaseAndBuild) {
  // Each part has a distinct value, so reading a field from the wrong place fails. The x-y shows
  // that a hyphen inside a pre-release identifier is kept as part of it, and 007 shows that build
  // identifiers keep their leading zeros as text.
  const auto v = SemVer::parse("1.20.300-rc.1.x-y+build.007.z");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 300u);
  EXPECT_EQ(v->pre_release, (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"build", "007", "z"}));
}

TEST(SemVerParse, AcceptsValidVersionsAndWritesThemBackUnchanged) {
  const char* texts[] = {
      "0.0.0",
      "0.1.9",
      "18446744073709551615.0.0",  // largest 64-bit number
      "1.0.0-0",
      "1.0.0-0a",  // alphanumeric identifiers may start with 0
      "1.0.0--",
      "1.0.0-alpha-1.beta",
      "1.0.0+001",  // build identifiers may have leading zeros
      "1.0.0-rc.1+build-7.x",
      "1.0.0-99999999999999999999999",  // pre-release numbers are not limited to 64 bits
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const auto v = SemVer::parse(text);
    ASSERT_TRUE(v.has_value());
    // An unchanged round trip means to_string must keep the build identifier's leading zeros and
    // the full digits of an oversized pre-release number.
    EXPECT_EQ(v->to_string(), text);
  }
}

TEST(SemVerParse, RefusesMalformedVersions) {
  const char* texts[] = {
      "",
      "1",
      "1.2",
      "1.2.3.4",
      "v1.2.3",
      "=1.2.3",
      " 1.2.3",
      "1.2.3 ",
      "1.2.3\n",
      "01.2.3",
      "1.02.3",
      "1.2.03",
      "1..3",
      ".1.2",
      "1.2.",
      "-1.2.3",
      "+1.2.3",
      "1.2.3-",
      "1.2.3+",
      "1.2.3-+b",
      "1.2.3-a..b",
      "1.2.3-a.",
      "1.2.3-01",
      "1.2.3-a_b",
      "1.2.3-é",
      "1.2.3+a..b",
      "1.2.3+a+b",
      "1.2.3+",
      "18446744073709551616.0.0",  // one above the largest 64-bit number
      "1.99999999999999999999.0",
      "1.2.x",
      "1.2.3-rc 1",
  };
  for (const char* text : texts) {
    // The quotes around the text make leading or trailing spaces and the newline visible in a
    // failure message.
    EXPECT_FALSE(SemVer::parse(text).has_value()) << '"' << text << '"';
  }
}

TEST(SemVerCompare, FollowsPrecedenceOrder) {
  // Ascending precedence, the example chain of SemVer 2.0.0 plus numeric boundaries.
  const char* ordered[] = {
      "0.9.99",
      "1.0.0-0",
      "1.0.0-9",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "10.0.0",
      "18446744073709551615.0.0",
  };
  const std::size_t count = std::size(ordered);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = 0; j < count; ++j) {
      const auto a = SemVer::parse(ordered[i]);
      const auto b = SemVer::parse(ordered[j]);
      ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[j];
      // The list is ascending, so the expected result for any pair is the order of their indices.
      // For example, i = 1 and j = 2 require 1.0.0-0 to be less than 1.0.0-9, and i == j requires
      // each version to equal itself.
      EXPECT_EQ(protocol::compare(*a, *b), i <=> j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(SemVerCompare, IgnoresBuildMetadata) {
  const auto plain = SemVer::parse("1.0.0");
  const auto built = SemVer::parse("1.0.0+zzz");
  const auto pre = SemVer::parse("1.0.0-rc.1+aaa");
  const auto pre_other = SemVer::parse("1.0.0-rc.1+bbb");
  EXPECT_EQ(protocol::compare(*plain, *built), std::strong_ordering::equal);
  EXPECT_EQ(protocol::compare(*pre, *pre_other), std::strong_ordering::equal);
  EXPECT_NE(*plain, *built);  // equality of values still sees the metadata
}

// Both numbers exceed 64 bits, yet they must still be ordered by value rather than as text. 1a is
// alphanumeric and must rank above a numeric identifier of any length.
TEST(SemVerCompare, LongNumericPreReleaseIdentifiersCompareNumerically) {
  const auto smaller = SemVer::parse("1.0.0-99999999999999999999");
  const auto larger = SemVer::parse("1.0.0-100000000000000000000");
  const auto word = SemVer::parse("1.0.0-1a");
  EXPECT_EQ(protocol::compare(*smaller, *larger), std::strong_ordering::less);
  EXPECT_EQ(protocol::compare(*larger, *word), std::strong_ordering::less);
}

}  // namespace
