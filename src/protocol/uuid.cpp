/*
 * Parses, creates and prints 128-bit identifiers held as 16 bytes. parse picks the text form by
 * length alone (32, 36, 38 or 45 characters) and hands the digits to parse_digits, which fills the
 * bytes two hex digits at a time. random_v4 fills the bytes from getrandom, falls back to
 * std::random_device when that fails, and then stamps the version and variant bits. to_string
 * writes the lowercase hyphenated form, which parse reads back.
 */
#include "protocol/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <random>

namespace protocol {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hexadecimal digits, allowing hyphens only where the 8-4-4-4-12 grouping puts them when
// `hyphenated` is set.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid id;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Indices into the 36-character form; in the 32-digit form a hyphen fails hex_value.
    const bool hyphen_place = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    if (hyphen_place) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int value = hex_value(text[i]);
    if (value < 0 || digit >= 32) return std::nullopt;
    auto& byte = id.bytes[digit / 2];
    // An even digit overwrites the byte with its high nibble and an odd one ORs in the low nibble:
    // "a7" gives 0xa0, then 0xa7.
    byte = static_cast<std::uint8_t>(digit % 2 == 0 ? value << 4 : byte | value);
    ++digit;
  }
  if (digit != 32) return std::nullopt;
  return id;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      // The prefix has 9 characters and is followed by 36, making 45; only the prefix ignores
      // case.
      if (!equal_ignoring_ascii_case(text.substr(0, kUrnPrefix.size()), kUrnPrefix)) return std::nullopt;
      return parse_digits(text.substr(kUrnPrefix.size()), true);
    default:
      return std::nullopt;
  }
}

Uuid Uuid::random_v4() {
  Uuid id;
  // The kernel's generator is the first choice; std::random_device stands in only when getrandom is
  // unavailable (an old kernel or a sandbox that forbids the call).
  std::size_t filled = 0;
  while (filled < id.bytes.size()) {
    // getrandom may return fewer bytes than asked, so the loop continues from filled.
    const ssize_t got = getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  // The fallback rewrites all 16 bytes and drops any partial fill.
  if (filled < id.bytes.size()) {
    std::random_device device;
    for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(device());
  }
  // Byte 6 gets 4 as its high nibble: 0xd3 becomes 0x43.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits of byte 8 become 10: 0xff becomes 0xbf.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace protocol
