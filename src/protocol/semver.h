// Semantic versions (SemVer 2.0.0): parsing, precedence and the text form.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-", in order
  std::vector<std::string> build;        // dot-separated identifiers after "+", in order

  // The whole text must be one version: no prefix such as "v", no white space around it.
  [[nodiscard]] static std::optional<SemVer> parse(std::string_view text);
  // Numbers joined by ".", then "-" and the pre-release and "+" and the build metadata where present.
  [[nodiscard]] std::string to_string() const;

  // Field-by-field equality, build metadata included; ordering by precedence lives in compare().
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Precedence: numbers, then pre-release (a version without one ranks higher; identifiers compare
// one by one, numeric ones numerically and below alphanumeric ones, and a longer list ranks higher
// when all before are equal). Build metadata does not take part.
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace protocol
