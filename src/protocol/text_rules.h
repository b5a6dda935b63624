// Rules on display texts that come from institution servers.
#pragma once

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

}  // namespace protocol
