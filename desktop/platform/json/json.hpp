/// Strict JSON reading for command arguments and stored records: a parser that refuses
/// duplicate keys and trailing text, and typed decoders whose error texts match the wording
/// the front end and the stored files expect ("missing field `x`", "invalid type: string
/// \"a\", expected a boolean", ...). Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "json/nlohmann.hpp"

namespace quelmar::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct Error {
  std::string message;
};

template <class T>
using Decoded = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected(Error{std::move(message)});
}

/// Arrays and objects nest at most this deep; a deeper text fails with "recursion limit
/// exceeded at line L column C" (the bracket one level too deep).
inline constexpr std::size_t max_nesting_depth = 128;

/// Parses one whole JSON text. Duplicate object keys (at any depth) fail with
/// "duplicate field `k`"; text after the value fails with "trailing characters at line L
/// column C"; other syntax errors name their line and column.
Decoded<Json> parse(std::string_view text);

/// A command's arguments: one object whose members decode independently. A member that
/// holds a duplicate key somewhere inside (or is itself repeated) is listed in `broken` with
/// its "duplicate field" text, so the caller can name the argument it belongs to.
struct Arguments {
  Json values;
  std::map<std::string, Error> broken;
};
Decoded<Arguments> parse_arguments(std::string_view text);

/// Compact serialisation that never throws: invalid UTF-8 is replaced.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);
/// Appends `text` as a JSON string, exactly as `dump_compact` writes it.
void append_string(std::string& out, std::string_view text);

/// How a value shows in an "invalid type" text: `string "a"`, "integer `5`", "floating
/// point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_unexpected(const Json& value);

std::string invalid_type_message(const Json& value, std::string_view expected);
std::string missing_field_message(std::string_view key);
std::string duplicate_field_message(std::string_view key);
/// "unknown variant `x`, expected `a` or `b`" (one: "expected `a`"; more: "expected one of
/// `a`, `b`, `c`").
std::string unknown_variant_message(std::string_view got, std::span<const std::string_view> variants);

namespace detail {
Decoded<std::int64_t> decode_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name);
Decoded<std::uint64_t> decode_unsigned(const Json& value, std::uint64_t max, std::string_view name);
template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else
    return "i64";
}
}  // namespace detail

/// Decoder<T>::decode(const Json&) -> Decoded<T>. Records specialise it for their own type.
template <class T, class Enable = void>
struct Decoder;

template <>
struct Decoder<bool> {
  static Decoded<bool> decode(const Json& v) {
    if (v.is_boolean()) return v.get<bool>();
    return fail(invalid_type_message(v, "a boolean"));
  }
};

template <>
struct Decoder<std::string> {
  static Decoded<std::string> decode(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    return fail(invalid_type_message(v, "a string"));
  }
};

template <>
struct Decoder<double> {
  static Decoded<double> decode(const Json& v) {
    if (v.is_number()) return v.get<double>();
    return fail(invalid_type_message(v, "f64"));
  }
};

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Decoded<T> decode(const Json& v) {
    if constexpr (std::is_unsigned_v<T>) {
      auto r = detail::decode_unsigned(v, std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return tl::unexpected(r.error());
      return static_cast<T>(*r);
    } else {
      auto r =
          detail::decode_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::int_name<T>());
      if (!r) return tl::unexpected(r.error());
      return static_cast<T>(*r);
    }
  }
};

/// Any JSON value, taken as it is.
template <>
struct Decoder<Json> {
  static Decoded<Json> decode(const Json& v) { return v; }
};

/// null reads as absent.
template <class T>
struct Decoder<std::optional<T>> {
  static Decoded<std::optional<T>> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = Decoder<T>::decode(v);
    if (!inner) return tl::unexpected(inner.error());
    return std::optional<T>{std::move(*inner)};
  }
};

template <class T>
struct Decoder<std::vector<T>> {
  static Decoded<std::vector<T>> decode(const Json& v) {
    if (!v.is_array()) return fail(invalid_type_message(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto d = Decoder<T>::decode(item);
      if (!d) return tl::unexpected(d.error());
      out.push_back(std::move(*d));
    }
    return out;
  }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
  static Decoded<std::map<std::string, T>> decode(const Json& v) {
    if (!v.is_object()) return fail(invalid_type_message(v, "a map"));
    std::map<std::string, T> out;
    for (const auto& [key, item] : v.items()) {
      auto d = Decoder<T>::decode(item);
      if (!d) return tl::unexpected(d.error());
      out.emplace(key, std::move(*d));
    }
    return out;
  }
};

template <class T>
Decoded<T> decode(const Json& value) {
  return Decoder<T>::decode(value);
}

/// Parses a whole text and decodes it as T.
template <class T>
Decoded<T> decode_text(std::string_view text) {
  auto parsed = parse(text);
  if (!parsed) return tl::unexpected(parsed.error());
  return Decoder<T>::decode(*parsed);
}

/// What `RecordReader::read` does with an absent key: `by_type` fails for a plain member
/// and empties a `std::optional` one; `keep` leaves the member as it was.
enum class IfAbsent { by_type, keep };

/// One member of a record to read under `key`. A present value, null included, must decode
/// as the member's type (a `std::optional` reads null as empty).
template <class T>
struct Field {
  std::string_view key;
  T& member;
  IfAbsent if_absent = IfAbsent::by_type;
};

// Spelled out for compilers without deduction from an aggregate's members (clang before 17).
template <class T>
Field(std::string_view, T&) -> Field<T>;
template <class T>
Field(std::string_view, T&, IfAbsent) -> Field<T>;

/// Reads the fields of one record. Keys are matched exactly; unknown keys are ignored.
/// A record given as an array (where the caller allows it with `positional`) maps its
/// elements onto those field names in order.
class RecordReader {
 public:
  /// `struct_name` is the record's name as the error texts show it ("struct Name").
  static Decoded<RecordReader> open(const Json& value, std::string_view struct_name,
                                    std::span<const std::string_view> positional = {});

  /// The value under `key`, or nullptr when it is absent (an array element past the end
  /// counts as absent).
  [[nodiscard]] const Json* find(std::string_view key) const;

  /// Decodes the fields in the order given and stops at the first that fails: its error is
  /// returned, and the members after it are left as they were.
  template <class... T>
  Decoded<void> read(const Field<T>&... fields) const {
    Decoded<void> result;
    static_cast<void>((static_cast<bool>(result = read_one(fields)) && ...));
    return result;
  }

 private:
  template <class T>
  struct IsOptional : std::false_type {};
  template <class T>
  struct IsOptional<std::optional<T>> : std::true_type {};

  template <class T>
  Decoded<void> read_one(const Field<T>& field) const {
    const Json* v = find(field.key);
    if (v == nullptr) {
      if (field.if_absent == IfAbsent::keep) return {};
      if constexpr (IsOptional<T>::value) {
        field.member.reset();
        return {};
      } else {
        return fail(absent_message(field.key));
      }
    }
    auto d = Decoder<T>::decode(*v);
    if (!d) return tl::unexpected(d.error());
    field.member = std::move(*d);
    return {};
  }

  RecordReader(const Json* value, std::string struct_name, std::span<const std::string_view> positional)
      : m_value(value), m_struct_name(std::move(struct_name)), m_positional(positional) {}
  [[nodiscard]] std::string absent_message(std::string_view key) const;

  const Json* m_value;
  std::string m_struct_name;
  std::span<const std::string_view> m_positional;
};

}  // namespace quelmar::json
