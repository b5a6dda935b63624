/*
 * Trims and checks UTF-8 display texts from institution servers, using ICU to decode the text and
 * to read each code point's properties. Both public functions walk the text through decode, which
 * gives each code point with its byte span and fails on malformed bytes. trim_white_space keeps
 * the span from the first non-white-space code point to the end of the last one. institution_name
 * then runs on that result, counting code points and refusing control characters.
 */
#include "protocol/text_rules.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace protocol {
namespace {

// Walks a UTF-8 text code point by code point; a malformed sequence stops the walk as invalid.
struct CodePoint {
  UChar32 value;
  std::size_t begin;
  std::size_t end;
};

bool decode(std::string_view text, std::size_t& at, CodePoint& out) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(bytes, index, length, c);
  // U8_NEXT sets c to a negative value on an ill-formed sequence.
  if (c < 0) return false;
  out = {c, at, static_cast<std::size_t>(index)};
  at = static_cast<std::size_t>(index);
  return true;
}

}  // namespace

std::optional<std::string> trim_white_space(std::string_view text) {
  // ICU's index type is 32-bit; a text beyond that is no display text.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  // first equal to text.size() means no non-white-space code point has been seen yet; for "  ab "
  // first becomes 2 and last becomes 4, giving "ab".
  std::size_t first = text.size();
  std::size_t last = 0;
  std::size_t at = 0;
  CodePoint point{};
  while (at < text.size()) {
    if (!decode(text, at, point)) return std::nullopt;
    if (!u_isUWhiteSpace(point.value)) {
      if (first == text.size()) first = point.begin;
      last = point.end;
    }
  }
  // An empty or all-white-space text gives an empty string, not none.
  if (first == text.size()) return std::string();
  return std::string(text.substr(first, last - first));
}

std::optional<std::string> institution_name(std::string_view text, std::size_t max_length) {
  auto trimmed = trim_white_space(text);
  if (!trimmed || trimmed->empty()) return std::nullopt;
  std::size_t count = 0;
  std::size_t at = 0;
  CodePoint point{};
  while (at < trimmed->size()) {
    if (!decode(*trimmed, at, point)) return std::nullopt;
    if (u_charType(point.value) == U_CONTROL_CHAR) return std::nullopt;
    // Counts code points, not bytes: "é" counts once.
    if (++count > max_length) return std::nullopt;
  }
  return trimmed;
}

}  // namespace protocol
