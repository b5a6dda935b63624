/*
 * Tests protocol::Uuid: parse accepts a set of text forms of one id regardless of letter case and
 * rejects near misses, to_string always writes the lowercase hyphenated form, and random_v4 fills
 * in the version and variant digits. Round trips through parse and to_string tie the two together.
 */
#include "protocol/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using protocol::Uuid;

constexpr const char* kCanonical = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(UuidParse, AcceptsEveryTextFormOfTheSameId) {
  const char* forms[] = {
      "0f8fad5b-d9cb-469f-a165-70867728950e",
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "0F8fAD5bD9cB469fA16570867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E",
      "Urn:Uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    const auto id = Uuid::parse(form);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_string(), kCanonical);
  }
}

TEST(UuidParse, RefusesEveryOtherText) {
  const char* texts[] = {
      "",
      "0f8fad5b-d9cb-469f-a165-70867728950",     // one digit short
      "0f8fad5b-d9cb-469f-a165-70867728950e0",   // one digit long
      "0f8fad5bd9cb469fa16570867728950",         // 31 digits
      "0f8fad5b-d9cb-469f-a165-70867728950g",    // not a hex digit
      "0f8fad5bd9cb-469f-a165-70867728950e-",    // hyphen moved to the end
      "0f8fad5b-d9cb-469fa165-70867728950e0",    // hyphens in the wrong places, right length
      "0f8fad5b+d9cb+469f+a165+70867728950e",    // other separators
      "{0f8fad5b-d9cb-469f-a165-70867728950e",   // unbalanced brace
      "(0f8fad5b-d9cb-469f-a165-70867728950e)",  // other brackets
      "{0f8fad5bd9cb469fa16570867728950e}",      // braces need the hyphenated form
      "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
      "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "uri:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      " 0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950e ",
      "0x0f8fad5bd9cb469fa16570867728950e",
      "+f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const char* text : texts) {
    EXPECT_FALSE(Uuid::parse(text).has_value()) << text;
  }
}

TEST(UuidParse, RefusesEmbeddedNulBytes) {
  std::string text(kCanonical);
  // The string keeps its length of 36, so the NUL byte sits inside text that would otherwise
  // parse.
  text[3] = '\0';
  EXPECT_FALSE(Uuid::parse(text).has_value());
}

TEST(UuidText, WritesAllByteValuesInLowercaseHyphenatedForm) {
  Uuid id;
  // Bytes 0xf0 to 0xff put every hex digit in the low nibble and a letter in each high nibble,
  // which checks lowercase output.
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0xf0 + i);
  EXPECT_EQ(id.to_string(), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  EXPECT_EQ(Uuid{}.to_string(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(Uuid::parse(id.to_string()), id);
}

TEST(UuidRandom, IsVersionFourWithTheRfcVariantAndDiffersEachTime) {
  std::set<Uuid> seen;
  for (int i = 0; i < 64; ++i) {
    const Uuid id = Uuid::random_v4();
    const std::string text = id.to_string();
    // Position 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version.
    EXPECT_EQ(text[14], '4') << text;
    // Position 19 starts the fourth group; the variant's top bits 10 leave only 8, 9, a or b
    // there.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(id);
  }
  // Uuid needs an ordering for std::set; 64 entries mean no two of the ids were equal.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
