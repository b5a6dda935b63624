// A strict, streaming JSON reader for the program's own records.
//
// The document is walked once, event by event, and each open object or array is handed to a Frame
// that knows what belongs there. The reader adds what every strict document needs: one top-level
// value with only whitespace around it, no byte order mark, members whose values nobody wants are
// skipped whole at any depth, and the first problem met is reported with its line and column.
// Nothing here recurses on the document's nesting, so deep input cannot exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace protocol::json {

enum class ScalarKind { null, boolean, negative_integer, unsigned_integer, floating, string };

// One scalar value as the reader met it. `text` holds a string's value (which a frame may move
// away) or a floating-point number as written.
struct Scalar {
  ScalarKind kind = ScalarKind::null;
  bool boolean = false;
  std::int64_t negative_integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string* text = nullptr;
};

enum class Container { object, array };

// "invalid type: string \"x\", expected <expected>" and the like.
[[nodiscard]] std::string invalid_type(const Scalar& value, std::string_view expected);
[[nodiscard]] std::string invalid_type(Container kind, std::string_view expected);
// "invalid value: string \"x\", expected <expected>", for a value of the right type but a wrong form.
[[nodiscard]] std::string invalid_value(const Scalar& value, std::string_view expected);

// The reader of one open object or array (or of the top level, which holds one value).
class Frame {
 public:
  virtual ~Frame() = default;

  // A member's key. Returns whether the frame wants the member's value; an unwanted value is
  // skipped whole. The default refuses keys, which only frames of arrays see anyway.
  [[nodiscard]] virtual std::expected<bool, std::string> key(const std::string& key);
  // A scalar value: the current member's value or the next element.
  [[nodiscard]] virtual std::expected<void, std::string> scalar(Scalar& value) = 0;
  // An object or array begins as the current member's value or the next element; the frame gives
  // the frame that reads it, which stays open until its end.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Frame>, std::string> open(Container kind) = 0;
  // This frame's object or array ended.
  [[nodiscard]] virtual std::expected<void, std::string> close() { return {}; }
};

// Reads `input` as one JSON text whose top-level value goes to `top`. The failure text names the
// problem and ends with " at line L column C" (1-based line; the column counts the bytes of that
// line up to and including the one where the problem was met, 0 at the start of a line).
[[nodiscard]] std::expected<void, std::string> read(std::string_view input, Frame& top);

// --- Records -----------------------------------------------------------------------------------

// How one field of record T takes its value. A field without `scalar` refuses scalars, one
// without `open` refuses objects and arrays, each with "invalid type: ..., expected <expected>".
template <typename T>
struct Field {
  std::string_view key;
  bool required = true;  // an optional field reads absence as none; its handlers decide on null
  std::string_view expected;
  std::expected<void, std::string> (*scalar)(T& target, Scalar& value) = nullptr;
  std::expected<std::unique_ptr<Frame>, std::string> (*open)(T& target, Container kind) = nullptr;
};

enum class ArrayForm { refused, accepted };
enum class UnknownKeys { may_repeat, unique };

template <typename T>
struct RecordShape {
  std::string_view name;  // "struct Profile"
  std::span<const Field<T>> fields;
  // Whether the record may also come as an array of all its field values in declaration order.
  ArrayForm array_form = ArrayForm::refused;
  // Whether a key that no field names may occur only once in an object, like the field keys.
  UnknownKeys unknown_keys = UnknownKeys::may_repeat;
};

// "duplicate field `<key>`", with a long key cut.
[[nodiscard]] std::string duplicate_field(std::string_view key);

// "struct Profile with 6 elements", the record's name in the array form.
[[nodiscard]] std::string array_form_name(std::string_view record, std::size_t fields);

// Reads one record into `target`, from an object or (where the shape allows) an array.
template <typename T>
class RecordFrame final : public Frame {
 public:
  RecordFrame(T& target, const RecordShape<T>& shape, Container form)
      : m_target(target), m_shape(shape), m_form(form), m_seen(shape.fields.size(), false) {}

  std::expected<bool, std::string> key(const std::string& key) override {
    for (std::size_t i = 0; i < m_shape.fields.size(); ++i) {
      if (m_shape.fields[i].key != key) continue;
      if (m_seen[i]) return std::unexpected(duplicate_field(key));
      m_seen[i] = true;
      m_current = i;
      return true;
    }
    if (m_shape.unknown_keys == UnknownKeys::unique && !m_unknown.insert(key).second) {
      return std::unexpected(duplicate_field(key));
    }
    return false;
  }

  std::expected<void, std::string> scalar(Scalar& value) override {
    auto field = next_field();
    if (!field) return std::unexpected(std::move(field.error()));
    if ((*field)->scalar == nullptr) return std::unexpected(invalid_type(value, (*field)->expected));
    return (*field)->scalar(m_target, value);
  }

  std::expected<std::unique_ptr<Frame>, std::string> open(Container kind) override {
    auto field = next_field();
    if (!field) return std::unexpected(std::move(field.error()));
    if ((*field)->open == nullptr) return std::unexpected(invalid_type(kind, (*field)->expected));
    return (*field)->open(m_target, kind);
  }

  std::expected<void, std::string> close() override {
    if (m_form == Container::array) {
      if (m_elements < m_shape.fields.size()) {
        return std::unexpected("invalid length " + std::to_string(m_elements) + ", expected " +
                               array_form_name(m_shape.name, m_shape.fields.size()));
      }
      return {};
    }
    for (std::size_t i = 0; i < m_shape.fields.size(); ++i) {
      if (m_shape.fields[i].required && !m_seen[i]) {
        return std::unexpected("missing field `" + std::string(m_shape.fields[i].key) + "`");
      }
    }
    return {};
  }

 private:
  // The field that the next value belongs to: the member's field for an object, the field at the
  // element's position for an array.
  std::expected<const Field<T>*, std::string> next_field() {
    if (m_form == Container::object) return &m_shape.fields[m_current];
    if (m_elements >= m_shape.fields.size()) {
      return std::unexpected("invalid length: more than " + std::to_string(m_shape.fields.size()) +
                             " elements, expected " + array_form_name(m_shape.name, m_shape.fields.size()));
    }
    return &m_shape.fields[m_elements++];
  }

  T& m_target;
  const RecordShape<T>& m_shape;
  Container m_form;
  std::vector<bool> m_seen;
  std::unordered_set<std::string> m_unknown;
  std::size_t m_current = 0;
  std::size_t m_elements = 0;
};

// Opens a record reader for an object, or for an array where the shape allows that form.
template <typename T>
std::expected<std::unique_ptr<Frame>, std::string> open_record(T& target, const RecordShape<T>& shape,
                                                               Container kind) {
  if (kind == Container::array && shape.array_form == ArrayForm::refused) {
    return std::unexpected(invalid_type(kind, shape.name));
  }
  return std::make_unique<RecordFrame<T>>(target, shape, kind);
}

// Reads an array of records, each appended to `target` when it begins.
template <typename T>
class RecordListFrame final : public Frame {
 public:
  RecordListFrame(std::vector<T>& target, const RecordShape<T>& shape) : m_target(target), m_shape(shape) {}

  std::expected<void, std::string> scalar(Scalar& value) override {
    return std::unexpected(invalid_type(value, m_shape.name));
  }
  std::expected<std::unique_ptr<Frame>, std::string> open(Container kind) override {
    // The element stays in place while its reader is open: nothing else is appended meanwhile.
    return open_record(m_target.emplace_back(), m_shape, kind);
  }

 private:
  std::vector<T>& m_target;
  const RecordShape<T>& m_shape;
};

// Reads an array of strings.
class StringListFrame final : public Frame {
 public:
  explicit StringListFrame(std::vector<std::string>& target) : m_target(target) {}
  std::expected<void, std::string> scalar(Scalar& value) override;
  std::expected<std::unique_ptr<Frame>, std::string> open(Container kind) override;

 private:
  std::vector<std::string>& m_target;
};

// The top level of a document that holds one record.
template <typename T>
class TopRecordFrame final : public Frame {
 public:
  TopRecordFrame(T& target, const RecordShape<T>& shape) : m_target(target), m_shape(shape) {}

  std::expected<void, std::string> scalar(Scalar& value) override {
    return std::unexpected(invalid_type(value, m_shape.name));
  }
  std::expected<std::unique_ptr<Frame>, std::string> open(Container kind) override {
    return open_record(m_target, m_shape, kind);
  }

 private:
  T& m_target;
  const RecordShape<T>& m_shape;
};

// Reads a document that holds one record of the given shape.
template <typename T>
[[nodiscard]] std::expected<T, std::string> read_record(std::string_view input, const RecordShape<T>& shape) {
  T value{};
  TopRecordFrame<T> top(value, shape);
  if (auto done = read(input, top); !done) return std::unexpected(std::move(done.error()));
  return value;
}

// Field handlers shared by the records.
[[nodiscard]] std::expected<std::string, std::string> take_string(Scalar& value,
                                                                  std::string_view expected = "a string");

}  // namespace protocol::json
