#include "protocol/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      // The test vectors of RFC 4648, covering each length of the last group.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // The two characters where the alphabets differ: "+" and "/", never "-" and "_".
      {"\xFB\xEF\xBE", "++++"},
      {"\xFF\xFF\xFF", "////"},
      {"\xFF", "/w=="},
      {"\xFB\xFF", "+/8="},
      // Bytes are bytes: zero and the high half take no special path.
      {std::string("\x00\x00\x00\x00", 4), "AAAAAA=="},
      {"\x89PNG\r\n\x1A\n", "iVBORw0KGgo="},
      {"\xFF\xD8\xFF", "/9j/"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.bytes));
    EXPECT_EQ(protocol::base64_encode(test.bytes), test.text);
  }
}

TEST(Base64, LongInputHasNoLineBreaksAndTheExactLength) {
  std::string bytes;
  for (int i = 0; i < 131072; ++i) bytes.push_back(static_cast<char>(i * 31 % 251));
  for (const std::size_t size : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string text = protocol::base64_encode(std::string_view(bytes).substr(0, size));
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(text.find('='), size % 3 == 0 ? std::string::npos : text.size() - (3 - size % 3));
  }
}

}  // namespace
