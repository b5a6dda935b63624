#include "protocol/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "protocol/text_rules.h"

namespace protocol::json {
namespace {

// JSON-escaped text in quotes; invalid UTF-8 (possible in values built outside a parse) shows as
// replacement characters rather than failing.
std::string quote_text(std::string_view text) {
  const std::string_view start = quotable_start(text);
  const bool cut = start.size() != text.size();
  std::string out =
      nlohmann::json(std::string(start)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (cut) out.insert(out.size() - 1, "...");
  return out;
}

std::string describe(const Scalar& value) {
  switch (value.kind) {
    case ScalarKind::null:
      return "null";
    case ScalarKind::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case ScalarKind::negative_integer:
      return "integer `" + std::to_string(value.negative_integer) + "`";
    case ScalarKind::unsigned_integer:
      return "integer `" + std::to_string(value.unsigned_integer) + "`";
    case ScalarKind::floating:
      return "floating point `" + quoted_part(value.text ? *value.text : std::string()) + "`";
    case ScalarKind::string:
      return "string " + quote_text(value.text ? *value.text : std::string());
  }
  return "value";
}

std::string describe(Container kind) { return kind == Container::object ? "map" : "sequence"; }

// Wraps a pointer into the input so that the reader knows how many bytes the parser has pulled:
// every callback then knows where in the text it stands without any scan of its own.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  TrackingIterator(const char* at, const char** reached) : m_at(at), m_reached(reached) {}

  reference operator*() const { return *m_at; }
  TrackingIterator& operator++() {
    ++m_at;
    if (m_reached != nullptr) *m_reached = m_at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.m_at == b.m_at; }

 private:
  const char* m_at = nullptr;
  const char** m_reached = nullptr;
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the JSON number that `text` begins with, or 0 when it begins with none. A number
// cut short ("1.", "2e") counts as none: the parser refuses it there anyway.
std::size_t number_length(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && is_digit(text[at])) ++at;
    return at - from;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (digits() == 0) {
    return 0;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (digits() == 0) return 0;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (digits() == 0) return 0;
  }
  return at;
}

// Whether a JSON number lies beyond the range of a double, which the parser refuses outright even
// where nobody wants the value. The power of ten of its first significant digit decides at once
// unless it lies near the limit (about 1.8e308); there the conversion itself decides.
bool beyond_double(std::string_view number) {
  std::size_t at = number.starts_with('-') ? 1 : 0;
  const std::size_t integer_from = at;
  while (at < number.size() && is_digit(number[at])) ++at;
  std::string_view integer = number.substr(integer_from, at - integer_from);
  std::string_view fraction;
  if (at < number.size() && number[at] == '.') {
    const std::size_t from = ++at;
    while (at < number.size() && is_digit(number[at])) ++at;
    fraction = number.substr(from, at - from);
  }
  // The written exponent, held within bounds that no number of digits in memory could offset.
  constexpr long long kBound = 1LL << 52;
  long long exponent = 0;
  if (at < number.size() && (number[at] == 'e' || number[at] == 'E')) {
    ++at;
    const bool negative = at < number.size() && number[at] == '-';
    if (at < number.size() && (number[at] == '+' || number[at] == '-')) ++at;
    for (; at < number.size(); ++at) exponent = std::min(kBound, exponent * 10 + (number[at] - '0'));
    if (negative) exponent = -exponent;
  }
  long long power = 0;
  if (const auto first = integer.find_first_not_of('0'); first != std::string_view::npos) {
    power = static_cast<long long>(integer.size() - first) - 1 + exponent;
  } else if (const auto first_fraction = fraction.find_first_not_of('0');
             first_fraction != std::string_view::npos) {
    power = -static_cast<long long>(first_fraction) - 1 + exponent;
  } else {
    return false;  // zero
  }
  if (power < std::numeric_limits<double>::max_exponent10) return false;
  if (power > std::numeric_limits<double>::max_exponent10) return true;
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  return error == std::errc::result_out_of_range;
}

// A number of the input that lies beyond the range of a double.
struct HugeNumber {
  std::size_t begin;
  std::size_t end;
};

// Finds the numbers beyond a double, in input order. The scan follows the parser's tokens (strings
// with their escapes, numbers, everything else byte by byte) as far as the input is valid JSON, and
// the parser stops at the first invalid token, so what the scan finds after that does not matter.
std::vector<HugeNumber> huge_numbers(std::string_view input) {
  std::vector<HugeNumber> found;
  std::size_t at = 0;
  while (at < input.size()) {
    const char c = input[at];
    if (c == '"') {
      // The string ends at the first quote after an even run of backslashes (each pair is one
      // escaped backslash); the run never reaches back past the opening quote.
      const std::size_t open = at;
      for (++at;; ++at) {
        at = input.find('"', at);
        if (at == std::string_view::npos) return found;
        std::size_t backslashes = 0;
        while (at - backslashes - 1 > open && input[at - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
      }
      ++at;
    } else if (c == '-' || is_digit(c)) {
      const std::size_t length = number_length(input.substr(at));
      if (length == 0) {
        ++at;
        continue;
      }
      if (beyond_double(input.substr(at, length))) found.push_back({at, at + length});
      at += length;
    } else {
      ++at;
    }
  }
  return found;
}

// The SAX handler: it keeps the stack of open frames, skips unwanted values by counting their
// depth, and stops at the first problem with its byte offset.
class Walker {
 public:
  using json = nlohmann::json;

  // `input` is what the parser reads; `original` is the same text before each of `huge` was
  // replaced by a zero padded with spaces (see read), and gives their text back.
  Walker(std::string_view input, std::string_view original, std::vector<HugeNumber> huge, Frame& top)
      : m_input(input), m_original(original), m_huge(std::move(huge)), m_reached(input.data()) {
    m_frames.push_back(&top);
  }

  const char** reached() { return &m_reached; }

  // The failure text, once the parse stopped.
  std::string failure() const {
    return m_message + " at line " + std::to_string(line_of(m_failure_offset)) + " column " +
           std::to_string(column_of(m_failure_offset));
  }
  bool failed() const { return m_failed; }

  bool null() {
    Scalar value{.kind = ScalarKind::null};
    return on_scalar(value, offset());
  }
  bool boolean(bool flag) {
    Scalar value{.kind = ScalarKind::boolean, .boolean = flag};
    return on_scalar(value, offset());
  }
  bool number_integer(json::number_integer_t number) {
    // The parser only produces signed integers for numbers written with a minus sign.
    Scalar value{.kind = ScalarKind::negative_integer, .negative_integer = number};
    return on_number(value);
  }
  bool number_unsigned(json::number_unsigned_t number) {
    Scalar value{.kind = ScalarKind::unsigned_integer, .unsigned_integer = number};
    return on_number(value);
  }
  bool number_float(json::number_float_t, const json::string_t& written) {
    std::string text = written;
    Scalar value{.kind = ScalarKind::floating, .text = &text};
    return on_number(value);
  }
  bool string(json::string_t& text) {
    Scalar value{.kind = ScalarKind::string, .text = &text};
    return on_scalar(value, offset());
  }
  bool binary(json::binary_t&) { return fail("unexpected binary value", offset()); }

  bool start_object(std::size_t) { return on_open(Container::object); }
  bool start_array(std::size_t) { return on_open(Container::array); }
  bool end_object() { return on_close(); }
  bool end_array() { return on_close(); }

  bool key(json::string_t& key) {
    if (m_skip_depth > 0) return true;
    auto wanted = m_frames.back()->key(key);
    if (!wanted) return fail(std::move(wanted.error()), offset());
    m_skip_next = !*wanted;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    if (m_top_done) {
      // The top-level value was complete, so whatever the parser tripped over comes after it.
      std::size_t at = m_top_end;
      while (at < m_input.size() && is_json_whitespace(m_input[at])) ++at;
      return fail("trailing characters", std::min(at + 1, m_input.size()));
    }
    // The parser counts one byte past the end when it ran out of input.
    if (position > m_input.size()) {
      std::string what = "a value";
      if (std::string_view(error.what()).find("missing closing quote") != std::string_view::npos) {
        what = "a string";
      } else if (!m_containers.empty()) {
        what = m_containers.back() == Container::object ? "an object" : "a list";
      }
      return fail("EOF while parsing " + what, m_input.size());
    }
    const std::size_t at = position;
    return fail(syntax_problem(error.what()), at);
  }

  // The parser takes a NUL byte where a token may begin for the end of the input, so a document
  // that it accepted may still have bytes after its value; anything there but whitespace is refused.
  bool refuse_trailing_bytes() {
    std::size_t at = m_top_end;
    while (at < m_input.size() && is_json_whitespace(m_input[at])) ++at;
    if (at == m_input.size()) return false;
    fail("trailing characters", at + 1);
    return true;
  }

  // Refuses a leading byte order mark, which the parser would otherwise skip silently.
  bool refuse_byte_order_mark() {
    if (m_input.starts_with("\xEF\xBB\xBF")) {
      fail("expected value, found a byte order mark", 1);
      return true;
    }
    return false;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(m_reached - m_input.data()); }

  // The parser reads one byte past a number before it hands the number over; the number ends
  // before that byte unless the input ended there.
  std::size_t number_end() const {
    const std::size_t at = offset();
    if (at > 0 && !(m_input[at - 1] >= '0' && m_input[at - 1] <= '9')) return at - 1;
    return at;
  }

  // A number; one that stood beyond a double reaches the frame as the floating-point number it
  // was written as, which no field takes.
  bool on_number(Scalar& value) {
    const std::size_t end = number_end();
    if (!m_huge.empty() && end > 0) {
      const auto huge = std::ranges::lower_bound(m_huge, end - 1, {}, &HugeNumber::begin);
      if (huge != m_huge.end() && huge->begin == end - 1) {
        std::string text(m_original.substr(huge->begin, huge->end - huge->begin));
        Scalar written{.kind = ScalarKind::floating, .text = &text};
        return on_scalar(written, huge->end);
      }
    }
    return on_scalar(value, end);
  }

  bool on_scalar(Scalar& value, std::size_t end) {
    if (m_skip_depth > 0) return true;
    if (std::exchange(m_skip_next, false)) return true;
    if (auto taken = m_frames.back()->scalar(value); !taken) return fail(std::move(taken.error()), end);
    if (m_frames.size() == 1) finish_top(end);
    return true;
  }

  bool on_open(Container kind) {
    m_containers.push_back(kind);
    if (m_skip_depth > 0) {
      ++m_skip_depth;
      return true;
    }
    if (std::exchange(m_skip_next, false)) {
      m_skip_depth = 1;
      return true;
    }
    auto nested = m_frames.back()->open(kind);
    if (!nested) return fail(std::move(nested.error()), offset());
    m_owned.push_back(std::move(*nested));
    m_frames.push_back(m_owned.back().get());
    return true;
  }

  bool on_close() {
    if (!m_containers.empty()) m_containers.pop_back();
    if (m_skip_depth > 0) {
      --m_skip_depth;
      return true;
    }
    if (auto closed = m_frames.back()->close(); !closed) return fail(std::move(closed.error()), offset());
    m_frames.pop_back();
    m_owned.pop_back();
    if (m_frames.size() == 1) finish_top(offset());
    return true;
  }

  void finish_top(std::size_t end) {
    m_top_done = true;
    m_top_end = end;
  }

  bool fail(std::string message, std::size_t at) {
    m_failed = true;
    m_message = std::move(message);
    m_failure_offset = at;
    return false;
  }

  // The parser's own description of a syntax error, without its prefix, its position (ours is
  // given instead) and the echo of the token, which may be arbitrarily long.
  static std::string syntax_problem(std::string_view what) {
    if (const auto colon = what.find(": "); colon != std::string_view::npos && what.starts_with("[json.")) {
      what.remove_prefix(colon + 2);
    }
    // A lexer error echoes the token after "; last read" and may name what was expected after it.
    const auto echo = what.find("; last read");
    if (echo == std::string_view::npos) return std::string(what);
    std::string problem(what.substr(0, echo));
    if (const auto expected = what.rfind("; expected ");
        expected != std::string_view::npos && expected > echo) {
      problem += what.substr(expected);
    }
    return problem;
  }

  std::size_t line_of(std::size_t at) const {
    return 1 + static_cast<std::size_t>(
                   std::count(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  }
  std::size_t column_of(std::size_t at) const {
    const auto line_start = m_input.substr(0, at).rfind('\n');
    return line_start == std::string_view::npos ? at : at - line_start - 1;
  }

  std::string_view m_input;
  std::string_view m_original;
  std::vector<HugeNumber> m_huge;
  const char* m_reached;
  std::vector<Frame*> m_frames;                 // the top frame, then the open nested frames
  std::vector<std::unique_ptr<Frame>> m_owned;  // the nested frames, in the same order
  std::vector<Container> m_containers;          // every open container, skipped ones included
  std::size_t m_skip_depth = 0;
  bool m_skip_next = false;
  bool m_top_done = false;
  std::size_t m_top_end = 0;
  bool m_failed = false;
  std::string m_message;
  std::size_t m_failure_offset = 0;
};

}  // namespace

std::string invalid_type(const Scalar& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::string invalid_type(Container kind, std::string_view expected) {
  return "invalid type: " + describe(kind) + ", expected " + std::string(expected);
}

std::string invalid_value(const Scalar& value, std::string_view expected) {
  return "invalid value: " + describe(value) + ", expected " + std::string(expected);
}

std::string duplicate_field(std::string_view key) { return "duplicate field `" + quoted_part(key) + "`"; }

std::string array_form_name(std::string_view record, std::size_t fields) {
  return std::string(record) + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::expected<bool, std::string> Frame::key(const std::string&) {
  return std::unexpected(std::string("unexpected key"));
}

std::expected<void, std::string> StringListFrame::scalar(Scalar& value) {
  auto text = take_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  m_target.push_back(std::move(*text));
  return {};
}

std::expected<std::unique_ptr<Frame>, std::string> StringListFrame::open(Container kind) {
  return std::unexpected(invalid_type(kind, "a string"));
}

std::expected<std::string, std::string> take_string(Scalar& value, std::string_view expected) {
  if (value.kind != ScalarKind::string) return std::unexpected(invalid_type(value, expected));
  return std::move(*value.text);
}

std::expected<void, std::string> read(std::string_view original, Frame& top) {
  try {
    // The parser refuses a number beyond a double wherever it stands, even in a member that is
    // skipped whatever its value. Such numbers are handed to it as a zero padded with spaces, which
    // keeps every position (and so every line and column) in place; the walker gives wanted ones
    // their written text back.
    std::vector<HugeNumber> huge = huge_numbers(original);
    std::string patched;
    if (!huge.empty()) {
      patched.assign(original);
      for (const HugeNumber& number : huge) {
        patched[number.begin] = '0';
        std::fill(patched.begin() + static_cast<std::ptrdiff_t>(number.begin) + 1,
                  patched.begin() + static_cast<std::ptrdiff_t>(number.end), ' ');
      }
    }
    const std::string_view input = huge.empty() ? original : std::string_view(patched);
    Walker walker(input, original, std::move(huge), top);
    if (walker.refuse_byte_order_mark()) return std::unexpected(walker.failure());
    TrackingIterator first(input.data(), walker.reached());
    TrackingIterator last(input.data() + input.size(), nullptr);
    const bool parsed = nlohmann::json::sax_parse(first, last, &walker);
    if (!parsed || walker.failed()) {
      if (!walker.failed()) return std::unexpected(std::string("invalid JSON"));
      return std::unexpected(walker.failure());
    }
    if (walker.refuse_trailing_bytes()) return std::unexpected(walker.failure());
  } catch (const std::exception& error) {
    // Only allocation can throw here; it must not leave this module as an exception.
    return std::unexpected(std::string(error.what()));
  }
  return {};
}

}  // namespace protocol::json
