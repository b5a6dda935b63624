/*
 * Encodes bytes as standard base64. Each full group of three bytes is packed into a 24-bit number
 * and split into four six-bit alphabet indexes. One or two leftover bytes are padded with zero
 * bits and closed with "=" fill.
 */
#include "protocol/base64.h"

#include <cstddef>
#include <cstdint>

namespace protocol {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string text;
  // The size is known exactly, so the text is allocated once.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each byte goes through unsigned char first, so bytes above 0x7F do not sign-extend into the
    // group's high bits.
    const std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                                static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    text.push_back(kAlphabet[group >> 18 & 0x3F]);
    text.push_back(kAlphabet[group >> 12 & 0x3F]);
    text.push_back(kAlphabet[group >> 6 & 0x3F]);
    text.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    text.push_back(kAlphabet[group >> 18 & 0x3F]);
    text.push_back(kAlphabet[group >> 12 & 0x3F]);
    // One leftover byte, "M" (0x4D), yields indexes 19 and 16, giving "TQ==". Two leftover bytes
    // yield three characters and one "=".
    text.push_back(rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=');
    text.push_back('=');
  }
  return text;
}

}  // namespace protocol
