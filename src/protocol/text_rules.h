// Rules on display texts that come from institution servers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace protocol {

// Removes every code point with the Unicode White_Space property from both ends of a UTF-8 text.
// None when the text is not valid UTF-8.
[[nodiscard]] std::optional<std::string> trim_white_space(std::string_view text);

// An institution's display name: trimmed as above, then non-empty, at most `max_length` Unicode
// scalar values, and without control characters (general category Cc) anywhere. None otherwise.
[[nodiscard]] std::optional<std::string> institution_name(std::string_view text,
                                                          std::size_t max_length = 100);

// Input quoted in a message is cut to this many bytes, so that a huge value, key or name gives a
// short message.
inline constexpr std::size_t kQuotedInputLimit = 64;

// The start of `text` that a message may quote: at most kQuotedInputLimit bytes, cut back to the start
// of a UTF-8 sequence so that no character is split.
[[nodiscard]] inline std::string_view quotable_start(std::string_view text) {
  if (text.size() <= kQuotedInputLimit) return text;
  std::size_t end = kQuotedInputLimit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// `text` as a message may quote it: its quotable start, followed by "..." when anything was cut.
[[nodiscard]] inline std::string quoted_part(std::string_view text) {
  std::string_view start = quotable_start(text);
  return start.size() == text.size() ? std::string(text) : std::string(start) + "...";
}

}  // namespace protocol
