#include "protocol/json_reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace protocol::json {
namespace {

// Strings quoted in messages are cut at this many bytes, so a huge bad value gives a short message.
constexpr std::size_t kQuotedLimit = 64;

// JSON-escaped text in quotes; invalid UTF-8 (possible in values built outside a parse) shows as
// replacement characters rather than failing.
std::string quote_text(std::string_view text) {
  bool cut = false;
  if (text.size() > kQuotedLimit) {
    std::size_t end = kQuotedLimit;
    // Step back to the start of a UTF-8 sequence so the cut does not split a character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out =
      nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
      return "floating point `" + (value.text ? *value.text : std::string()) + "`";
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

// The SAX handler: it keeps the stack of open frames, skips unwanted values by counting their
// depth, and stops at the first problem with its byte offset.
class Walker {
 public:
  using json = nlohmann::json;

  Walker(std::string_view input, Frame& top) : m_input(input), m_reached(input.data()) {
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
    return on_scalar(value, false);
  }
  bool boolean(bool flag) {
    Scalar value{.kind = ScalarKind::boolean, .boolean = flag};
    return on_scalar(value, false);
  }
  bool number_integer(json::number_integer_t number) {
    // The parser only produces signed integers for numbers written with a minus sign.
    Scalar value{.kind = ScalarKind::negative_integer, .negative_integer = number};
    return on_scalar(value, true);
  }
  bool number_unsigned(json::number_unsigned_t number) {
    Scalar value{.kind = ScalarKind::unsigned_integer, .unsigned_integer = number};
    return on_scalar(value, true);
  }
  bool number_float(json::number_float_t, const json::string_t& written) {
    std::string text = written;
    Scalar value{.kind = ScalarKind::floating, .text = &text};
    return on_scalar(value, true);
  }
  bool string(json::string_t& text) {
    Scalar value{.kind = ScalarKind::string, .text = &text};
    return on_scalar(value, false);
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

  bool on_scalar(Scalar& value, bool is_number) {
    if (m_skip_depth > 0) return true;
    const std::size_t end = is_number ? number_end() : offset();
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

std::expected<void, std::string> read(std::string_view input, Frame& top) {
  Walker walker(input, top);
  if (walker.refuse_byte_order_mark()) return std::unexpected(walker.failure());
  try {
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
