/*
 * Turns JSON text into a tree and puts into words why a text or a value does not fit. parse and
 * parse_arguments each hand a StrictBuilder to run_parser; the library calls the builder back
 * event by event, and its tree is taken out only once the whole text has passed. The decoders and
 * RecordReader then read that finished tree without changing it and share the message functions. A
 * failure comes back as a Decoded error and ends the work, except that argument mode notes
 * duplicate keys and reads on.
 */
#include "json/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>

namespace quelmar::json {
namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column (1-based, column of the byte at `offset`) of a byte offset in `text`.
Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  const std::size_t end = std::min(offset, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// Offset of the bracket that opens nesting level `level` (1-based), or the text's size.
// Only called on a text the parser has read up to that bracket, so strings are well formed.
std::size_t offset_of_level(std::string_view text, std::size_t level) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The byte after a backslash is skipped unseen, so an escaped quote does not end the string
      // and the brackets behind it stay uncounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The first bracket to reach the level wins: in `[[],{` level 2 is found at offset 1.
      if (++depth == level) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return text.size();
}

// Builds the document like nlohmann's own DOM parser, but refuses a key that an object
// already holds.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  // Only a view is kept, so the text must outlive the builder. With `per_member` off the first
  // duplicate key ends the parse; with it on the duplicate is recorded and parsing goes on.
  explicit StrictBuilder(std::string_view text, bool per_member = false) : m_text(text), m_per_member(per_member) {}

  // Scalars are stored but never pushed on the stack, since nothing nests in them. The returned
  // bool tells the library whether to go on.
  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    if (!may_nest()) return false;
    // The empty object goes into the tree first and its address onto the stack, so later events
    // fill it in place.
    Json* slot = place(Json::object());
    if (slot == nullptr) return false;
    m_stack.push_back(slot);
    return true;
  }
  bool key(string_t& k) override {
    Json* obj = m_stack.back();
    // Set only while the root object alone is open, so a deeper key is charged to the top-level
    // member around it. It comes before the duplicate test so that a repeated top-level key is
    // charged to itself.
    if (m_per_member && m_stack.size() == 1) m_member = k;
    if (obj->contains(k)) {
      if (!m_per_member) {
        m_error = duplicate_field_message(k);
        return false;
      }
      // Arguments: the member that holds the duplicate is broken, the others still read.
      m_broken.emplace(m_member, Error{duplicate_field_message(k)});
    }
    // The key is moved last because the test and the messages above still read it. A repeated key
    // is stored too: `place` needs it to find the name taken.
    m_key = std::move(k);
    return true;
  }
  bool end_object() override {
    // Drops the pointer, not the object, which already sits in its parent; the parent is on top
    // again and receives what follows.
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    if (!may_nest()) return false;
    Json* slot = place(Json::array());
    if (slot == nullptr) return false;
    m_stack.push_back(slot);
    return true;
  }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // The position counts the bytes read, the offending one included.
    const auto pos = position_of(m_text, position);
    std::string detail;
    // This test must come first: "unexpected end of input" contains "expected end of input", so in
    // the other order a cut-off text would be reported as trailing characters.
    if (what.find("unexpected end of input") != std::string::npos) {
      // The text ends before its value does (an empty answer, a cut-off object).
      detail = "EOF while parsing a value";
    } else if (what.find("expected end of input") != std::string::npos) {
      detail = "trailing characters";
    } else {
      // "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error while
      // parsing value - invalid literal; last read: 'x'" -> the part after "column N: ".
      const auto colon = what.find(": ");
      detail = colon == std::string::npos ? what : what.substr(colon + 2);
      // The reader quotes what it read last, which can be part of a secret: leave it out.
      if (const auto quoted = detail.find("; last read: "); quoted != std::string::npos) detail.erase(quoted);
    }
    m_error = detail + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
    // False stops the parse; run_parser then picks the text up from `m_error`.
    return false;
  }

  // Empties the builder, so call it once, after a successful run.
  Json take() { return std::move(m_root); }
  std::map<std::string, Error> take_broken() { return std::move(m_broken); }
  [[nodiscard]] const std::string& error() const { return m_error; }

 private:
  bool put(Json v) { return place(std::move(v)) != nullptr; }

  bool may_nest() {
    // The stack size is the number of containers already open: with 127 open one more is accepted,
    // with 128 it is refused.
    if (m_stack.size() < max_nesting_depth) return true;
    // The offset is 0-based while position_of counts bytes, hence the + 1. For 129 opening
    // brackets the offset is 128 and the column 129.
    const auto pos = position_of(m_text, offset_of_level(m_text, max_nesting_depth + 1) + 1);
    m_error = "recursion limit exceeded at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
    return false;
  }

  // Stores a value where the parse stands and returns its address, which the start events push on
  // the stack. Only the innermost open container grows, so the addresses held for the containers
  // around it stay valid.
  Json* place(Json v) {
    if (m_stack.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Json* parent = m_stack.back();
    if (parent->is_array()) {
      // Growing the array may move its earlier elements, which is harmless because they are closed
      // and no longer on the stack.
      parent->push_back(std::move(v));
      return &parent->back();
    }
    // An existing key keeps its first value. The branch below is reached only in argument mode, as
    // `key` has otherwise stopped the parse.
    auto [it, inserted] = parent->emplace(m_key, std::move(v));
    if (!inserted) {
      // A repeated key of a broken argument: the value is built and thrown away. Each one
      // keeps its own slot, since the stack may still point into an earlier one.
      m_discarded.push_back(std::move(v));
      return &m_discarded.back();
    }
    return &it.value();
  }

  std::string_view m_text;
  bool m_per_member;
  std::string m_member;
  std::map<std::string, Error> m_broken;
  Json m_root;
  // Open containers, outermost first; the pointers lead into `m_root` or `m_discarded`.
  std::vector<Json*> m_stack;
  std::deque<Json> m_discarded;  // a deque never moves what it holds
  // Name for the next value placed in an object; each key event replaces it before its value
  // arrives.
  std::string m_key;
  std::string m_error;
};

std::string float_text(double d) {
  // Whole numbers keep one decimal, so 2 shows as "2.0". The bound holds the text to a sign, 16
  // digits and ".0", well inside the buffer.
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  return Json(d).dump();
}

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up do not turn negative and pass for control
  // characters; UTF-8 sequences are copied unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Runs the parser over the whole text; false with the builder's error text on failure.
Decoded<void> run_parser(std::string_view text, StrictBuilder& builder) {
  bool ok = false;
  try {
    // The last two flags demand that the whole input is consumed and that comments are syntax
    // errors.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true, false);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (!ok) return fail(builder.error().empty() ? "invalid JSON" : builder.error());
  return {};
}

}  // namespace

Decoded<Json> parse(std::string_view text) {
  StrictBuilder builder(text);
  if (auto ran = run_parser(text, builder); !ran) return tl::unexpected(ran.error());
  return builder.take();
}

Decoded<Arguments> parse_arguments(std::string_view text) {
  StrictBuilder builder(text, true);
  if (auto ran = run_parser(text, builder); !ran) return tl::unexpected(ran.error());
  Arguments out{builder.take(), builder.take_broken()};
  // Checked after the parse, so a syntax error is reported ahead of a wrong top-level type.
  if (!out.values.is_object()) return fail(invalid_type_message(out.values, "a map"));
  return out;
}

std::string dump_compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump_compact(const OrderedJson& value) {
  return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

void append_string(std::string& out, std::string_view text) {
  // Most texts are plain ASCII with nothing to escape; anything else goes through the library.
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  });
  // Empty text counts as plain and gives two quotes; `a"b` takes this branch and is escaped.
  if (!plain) {
    out += dump_compact(Json(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Read as unsigned, because values above the signed 64-bit maximum would show as negative
    // otherwise.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string: return "string " + debug_quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "null";
  }
  return "null";
}

std::string invalid_type_message(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected);
}

std::string missing_field_message(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field_message(std::string_view key) {
  return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_variant_message(std::string_view got, std::span<const std::string_view> variants) {
  std::string out = "unknown variant `" + std::string(got) + "`, ";
  // The wording depends on the number of variants, and the names keep the order of the span.
  if (variants.empty()) return out + "there are no variants";
  if (variants.size() == 1) return out + "expected `" + std::string(variants[0]) + "`";
  if (variants.size() == 2) {
    return out + "expected `" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
  }
  out += "expected one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(variants[i]) + "`";
  }
  return out;
}

namespace detail {

Decoded<std::int64_t> decode_signed(const Json& value, std::int64_t min, std::int64_t max, std::string_view name) {
  // Tested first because is_number_integer is also true for unsigned values. Only the upper bound
  // matters here, given a `min` of zero or less.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Compared at 64 bits before any narrowing: for i32, 3000000000 exceeds 2147483647 and is
    // refused instead of wrapping.
    if (u > static_cast<std::uint64_t>(max)) {
      return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name));
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) {
    const auto i = value.get<std::int64_t>();
    if (i < min || i > max) {
      return fail("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(name));
    }
    return i;
  }
  // Floats end here even when whole, so 2.0 is a wrong type rather than a value out of range.
  return fail(invalid_type_message(value, name));
}

Decoded<std::uint64_t> decode_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > max) return fail("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(name));
    return u;
  }
  if (value.is_number_integer()) {
    // nlohmann stores non-negative literals as unsigned, so this is a negative number.
    return fail("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) + "`, expected " +
                std::string(name));
  }
  return fail(invalid_type_message(value, name));
}

}  // namespace detail

Decoded<RecordReader> RecordReader::open(const Json& value, std::string_view struct_name,
                                         std::span<const std::string_view> positional) {
  const std::string expected = "struct " + std::string(struct_name);
  if (value.is_object() || (value.is_array() && !positional.empty())) {
    // Only a longer array is refused here. A shorter one passes, and `find` reports its missing
    // tail as absent, so optional fields at the end can be left out.
    if (value.is_array() && value.size() > positional.size()) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    // The reader keeps a pointer to the value and a view of the names, so both must outlive it;
    // the struct name is copied.
    return RecordReader(&value, std::string(struct_name), positional);
  }
  return fail(invalid_type_message(value, expected));
}

const Json* RecordReader::find(std::string_view key) const {
  if (m_value->is_object()) {
    auto it = m_value->find(key);
    return it == m_value->end() ? nullptr : &*it;
  }
  // A name's index is also its element's index: with "port" third, `["a",true,80]` yields 80. A
  // name not in the list is absent.
  for (std::size_t i = 0; i < m_positional.size(); ++i) {
    if (m_positional[i] == key) return i < m_value->size() ? &(*m_value)[i] : nullptr;
  }
  return nullptr;
}

std::string RecordReader::absent_message(std::string_view key) const {
  if (m_value->is_array()) {
    // The element count is that of all the names, optional ones included: `["a"]` against four
    // names says "invalid length 1" and "with 4 elements".
    return "invalid length " + std::to_string(m_value->size()) + ", expected struct " + m_struct_name + " with " +
           std::to_string(m_positional.size()) + " elements";
  }
  return missing_field_message(key);
}

}  // namespace quelmar::json
