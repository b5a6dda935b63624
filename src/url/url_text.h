// Text helpers of the URL parser: ASCII classes, UTF-8 decoding and encoding, and the
// standard's percent-encode sets. Internal to src/url.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace url {

constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alphanumeric(char32_t c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 0x20 : c; }

// The value of an ASCII hex digit, or -1.
constexpr int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Whether `pred` holds for every byte of `s` (bytes are passed as unsigned values).
template <typename Pred>
bool all_of(std::string_view s, Pred pred) {
  for (char ch : s) {
    if (!pred(static_cast<char32_t>(static_cast<unsigned char>(ch)))) return false;
  }
  return true;
}

bool ascii_iequals(std::string_view a, std::string_view b);
std::string ascii_lowercase(std::string_view s);
// The standard's "strictly split" on one delimiter: always at least one item.
std::vector<std::string_view> split(std::string_view s, char delimiter);

// The percent-encode sets of the standard.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component, FormUrlencoded };

// Whether the ASCII code point `c` is in `set` (every code point above U+007E is).
bool in_encode_set(char32_t c, EncodeSet set);
// Appends one byte of UTF-8, percent-encoded when it is not ASCII or is in `set`.
void percent_encode_byte(std::string& out, unsigned char byte, EncodeSet set);
// The standard's "UTF-8 percent-encode" of one code point, appended to `out`.
void percent_encode(std::string& out, char32_t c, EncodeSet set);
// The standard's "percent-decode" of a byte sequence.
std::string percent_decode(std::string_view input);

void append_utf8(std::string& out, char32_t c);
// The number of code points of a valid UTF-8 text.
std::size_t code_point_count(std::string_view utf8);
// Decodes bytes as UTF-8, replacing each invalid sequence by U+FFFD as the Encoding Standard does.
std::u32string decode_utf8(std::string_view bytes);
// The same decoding, encoded again: a valid UTF-8 text.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace url
