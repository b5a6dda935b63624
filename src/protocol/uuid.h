// Institution ids: 128-bit UUIDs with their text forms.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace protocol {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Reads 32 hexadecimal digits; the hyphenated 8-4-4-4-12 form; that form in braces; or the
  // "urn:uuid:" form (prefix letters of either case). Digits of either case. Anything else: none.
  [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 UUID.
  [[nodiscard]] static Uuid random_v4();
  // Always the lowercase hyphenated 36-character form.
  [[nodiscard]] std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace protocol
