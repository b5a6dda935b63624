/*
 * Implements the URL parser's text helpers: ASCII case folding and comparison, strict splitting,
 * the percent-encode sets with percent-encoding and decoding, and UTF-8 encoding and decoding.
 * percent_encode turns a code point into UTF-8 bytes with append_utf8 and passes each byte to
 * percent_encode_byte, which asks in_encode_set. sanitize_utf8 runs decode_utf8 and then
 * append_utf8. No function keeps state; each either returns a new value or appends to the caller's
 * string.
 */
#include "url/url_text.h"

namespace url {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 0x20);
  }
  return out;
}

// Empty input gives one empty item, and "a,,b," gives "a", "", "b", "": an empty piece is kept
// wherever delimiters meet or close the text.
std::vector<std::string_view> split(std::string_view s, char delimiter) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find(delimiter, start);
    if (end == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// Each set tests the smaller set it contains and then adds its own characters: Component holds
// Userinfo, Userinfo holds Path, and Path holds Query. Every code point outside 0x20..0x7E,
// including DEL and non-ASCII, is in every set. The ranges stand for runs of characters: '['..']'
// covers "[\]", '$'..'&' covers "$%&", and '\''..')' covers "'()".
bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_encode_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_encode_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return in_encode_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
    case EncodeSet::Component:
      return in_encode_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
    case EncodeSet::FormUrlencoded:
      return in_encode_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
  }
  // Reached only for a value outside the enumerators, which is then treated as in the set.
  return true;
}

// The high nibble is written first, in upper-case hex: byte 0xE9 gives "%E9".
void percent_encode_byte(std::string& out, unsigned char byte, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(byte, set)) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  } else {
    out += static_cast<char>(byte);
  }
}

// Every byte of a multi-byte sequence is 0x80 or above and so is always encoded: U+00E9 gives
// "%C3%A9" whatever the set.
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (c < 0x80) {
    percent_encode_byte(out, static_cast<unsigned char>(c), set);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (char ch : bytes) percent_encode_byte(out, static_cast<unsigned char>(ch), set);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands, so "%4" stays "%4" and "%41"
    // becomes "A". The decoded bytes need not be valid UTF-8.
    if (input[i] == '%' && i + 2 < input.size() && hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// The byte count follows the code point's range. For example, U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Counts every byte that is not a continuation byte (10xxxxxx), so the result is right only for
// valid UTF-8.
std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0;
  for (char ch : utf8) {
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::u32string decode_utf8(std::string_view bytes) {
  // The Encoding Standard's UTF-8 decoder: a sequence that turns out invalid yields one U+FFFD and
  // the offending byte is looked at again as the start of the next sequence.
  std::u32string out;
  out.reserve(bytes.size());
  char32_t code_point = 0;
  int bytes_needed = 0;
  int bytes_seen = 0;
  // These bounds limit the next continuation byte. After E0, ED, F0 or F4 the first bound is
  // narrowed to exclude overlong forms, surrogates and values above U+10FFFF, and it goes back to
  // 80..BF after one byte.
  unsigned lower = 0x80;
  unsigned upper = 0xBF;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned byte = static_cast<unsigned char>(bytes[i]);
    if (bytes_needed == 0) {
      if (byte <= 0x7F) {
        out += static_cast<char32_t>(byte);
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        bytes_needed = 1;
        code_point = byte & 0x1F;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        if (byte == 0xE0) lower = 0xA0;
        if (byte == 0xED) upper = 0x9F;
        bytes_needed = 2;
        code_point = byte & 0xF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        if (byte == 0xF0) lower = 0x90;
        if (byte == 0xF4) upper = 0x8F;
        bytes_needed = 3;
        code_point = byte & 0x7;
      } else {
        out += U'\uFFFD';
      }
      continue;
    }
    if (byte < lower || byte > upper) {
      code_point = 0;
      bytes_needed = 0;
      bytes_seen = 0;
      lower = 0x80;
      upper = 0xBF;
      out += U'\uFFFD';
      // For example, E2 41 gives U+FFFD and then 'A', because 0x41 starts its own sequence.
      --i;  // look at this byte again
      continue;
    }
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (byte & 0x3F);
    if (++bytes_seen == bytes_needed) {
      out += code_point;
      code_point = 0;
      bytes_needed = 0;
      bytes_seen = 0;
    }
  }
  // A sequence cut short at the end of the input adds one U+FFFD.
  if (bytes_needed != 0) out += U'\uFFFD';
  return out;
}

// A lone 0xFF byte becomes EF BF BD, the UTF-8 form of U+FFFD.
std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : decode_utf8(bytes)) append_utf8(out, c);
  return out;
}

}  // namespace url
