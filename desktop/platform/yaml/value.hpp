/// The YAML value tree that the reader produces and the emitter writes: mappings that keep
/// their key order, sequences, and scalars that know their kind (string, integer, float,
/// boolean, null) and keep their text as written. Parsing and writing live in parse.hpp and
/// emit.hpp. Plain values; safe on any thread (an instance is not shared without a lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quelmar::yaml {

enum class ScalarKind { null, boolean, integer, floating, string };

/// Where a node started in the text it was read from; 1-based, 0 when unknown.
struct Mark {
  int line = 0;
  int column = 0;
};

/// A scalar keeps the text it was written with ("0x1F", "yes", ".inf"), so writing a tree
/// that was read gives back the same text for every non-string scalar.
struct Scalar {
  ScalarKind kind = ScalarKind::null;
  std::string text;

  [[nodiscard]] std::optional<bool> as_bool() const;
  [[nodiscard]] std::optional<std::int64_t> as_int() const;
  [[nodiscard]] std::optional<double> as_double() const;

  /// Same kind and same value: two nulls are equal, booleans, integers and floats compare
  /// by the value their text denotes ("0x1F" equals "31"), strings byte for byte.
  friend bool operator==(const Scalar& a, const Scalar& b);
};

class Value;
struct MapEntry;

/// A mapping with its keys in insertion (file) order. Keys are strings.
class Mapping {
 public:
  Mapping() = default;

  // defined below MapEntry: a vector of an incomplete type may not be used before
  [[nodiscard]] std::size_t size() const noexcept;
  [[nodiscard]] bool empty() const noexcept;
  [[nodiscard]] const std::vector<MapEntry>& entries() const noexcept { return m_entries; }
  [[nodiscard]] std::vector<MapEntry>& entries() noexcept { return m_entries; }
  [[nodiscard]] std::vector<MapEntry>::const_iterator begin() const noexcept;
  [[nodiscard]] std::vector<MapEntry>::const_iterator end() const noexcept;

  [[nodiscard]] const Value* find(std::string_view key) const;
  [[nodiscard]] Value* find(std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return find(key) != nullptr; }

  /// Replaces the value of an existing key in place, or appends the key at the end.
  void set(std::string key, Value value);
  /// Appends without looking for an existing key (the caller knows it is new).
  void append(std::string key, Value value);
  /// Removes the key and keeps the order of the others.
  bool erase(std::string_view key);
  /// Removes the key by moving the last entry into its place.
  bool swap_remove(std::string_view key);

  friend bool operator==(const Mapping& a, const Mapping& b);

 private:
  std::vector<MapEntry> m_entries;
};

using Sequence = std::vector<Value>;

class Value {
 public:
  // the constructors and factories are defined below MapEntry, which they need complete
  /// A null scalar.
  Value() = default;
  Value(Scalar scalar);      // NOLINT(google-explicit-constructor)
  Value(Sequence sequence);  // NOLINT(google-explicit-constructor)
  Value(Mapping mapping);    // NOLINT(google-explicit-constructor)

  static Value null();
  static Value string(std::string text);
  static Value boolean(bool value);
  static Value integer(std::int64_t value);
  /// Infinities and NaN become ".inf", "-.inf" and ".nan"; other values the shortest text
  /// that reads back as the same double, always with a "." so every resolver sees a float.
  static Value floating(double value);

  [[nodiscard]] bool is_scalar() const noexcept { return std::holds_alternative<Scalar>(m_data); }
  [[nodiscard]] bool is_sequence() const noexcept { return std::holds_alternative<Sequence>(m_data); }
  [[nodiscard]] bool is_mapping() const noexcept { return std::holds_alternative<Mapping>(m_data); }
  [[nodiscard]] bool is_null() const noexcept { return is_scalar_of(ScalarKind::null); }
  [[nodiscard]] bool is_string() const noexcept { return is_scalar_of(ScalarKind::string); }

  [[nodiscard]] const Scalar* scalar() const noexcept { return std::get_if<Scalar>(&m_data); }
  [[nodiscard]] Scalar* scalar() noexcept { return std::get_if<Scalar>(&m_data); }
  [[nodiscard]] const Sequence* sequence() const noexcept { return std::get_if<Sequence>(&m_data); }
  [[nodiscard]] Sequence* sequence() noexcept { return std::get_if<Sequence>(&m_data); }
  [[nodiscard]] const Mapping* mapping() const noexcept { return std::get_if<Mapping>(&m_data); }
  [[nodiscard]] Mapping* mapping() noexcept { return std::get_if<Mapping>(&m_data); }
  /// The text of a string scalar; nullptr for every other value.
  [[nodiscard]] const std::string* as_string() const noexcept;

  /// A tag other than the standard ones ("!foo", "tag:example.com,2024:x"); empty when the
  /// node carries none. Standard tags are folded into the kind when reading.
  [[nodiscard]] const std::string& tag() const noexcept { return m_tag; }
  void set_tag(std::string tag) { m_tag = std::move(tag); }

  [[nodiscard]] Mark mark() const noexcept { return m_mark; }
  void set_mark(Mark mark) noexcept { m_mark = mark; }

  /// Structural equality: same shape, same keys in the same order, equal scalars (see
  /// Scalar) and equal tags. Marks are not compared.
  friend bool operator==(const Value& a, const Value& b);

 private:
  [[nodiscard]] bool is_scalar_of(ScalarKind kind) const noexcept {
    const auto* s = scalar();
    return s != nullptr && s->kind == kind;
  }

  std::variant<Scalar, Sequence, Mapping> m_data;
  std::string m_tag;
  Mark m_mark;
};

struct MapEntry {
  std::string key;
  Value value;
  friend bool operator==(const MapEntry& a, const MapEntry& b) { return a.key == b.key && a.value == b.value; }
};

inline std::size_t Mapping::size() const noexcept {
  return m_entries.size();
}
inline bool Mapping::empty() const noexcept {
  return m_entries.empty();
}
inline std::vector<MapEntry>::const_iterator Mapping::begin() const noexcept {
  return m_entries.begin();
}
inline std::vector<MapEntry>::const_iterator Mapping::end() const noexcept {
  return m_entries.end();
}

inline Value::Value(Scalar scalar) : m_data(std::move(scalar)) {}
inline Value::Value(Sequence sequence) : m_data(std::move(sequence)) {}
inline Value::Value(Mapping mapping) : m_data(std::move(mapping)) {}
inline Value Value::null() {
  return Value{};
}
inline Value Value::string(std::string text) {
  return Value{Scalar{ScalarKind::string, std::move(text)}};
}
inline Value Value::boolean(bool value) {
  return Value{Scalar{ScalarKind::boolean, value ? "true" : "false"}};
}

}  // namespace quelmar::yaml
