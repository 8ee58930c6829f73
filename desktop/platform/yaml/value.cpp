/*
 * Turns the stored text of scalars into booleans, integers and doubles on demand, builds number
 * scalars from native values, and edits and compares the tree. A scalar holds only its kind and
 * text, so each conversion checks the kind first, then parses, and returns nullopt when the text
 * has no representable value. Equality builds on those conversions and falls back to the text when
 * they fail. Mappings are plain vectors searched from the front, which keeps key order but makes
 * lookup linear.
 */
#include "yaml/value.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace quelmar::yaml {
namespace {

std::string without_underscores(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// Accepts only input that is consumed whole: empty text, a stray character or a value above 64
// bits gives nullopt. from_chars takes no sign for an unsigned type, so callers strip it first.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

/// Base 60: "1:30" is 90.
std::optional<std::uint64_t> parse_sexagesimal(std::string_view s) {
  std::uint64_t value = 0;
  std::size_t start = 0;
  // The <= lets a trailing colon produce one last empty part, which parse_unsigned rejects.
  // "190:20:30" runs 190, then 190*60+20 = 11420, then 11420*60+30 = 685230.
  while (start <= s.size()) {
    const auto colon = s.find(':', start);
    const auto part = s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const auto digit = parse_unsigned(part, 10);
    if (!digit) return std::nullopt;
    // This is value * 60 + digit <= max rearranged, so the test itself cannot overflow.
    if (value > (std::numeric_limits<std::uint64_t>::max() - *digit) / 60) return std::nullopt;
    value = value * 60 + *digit;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return value;
}

bool has_fraction_or_exponent(std::string_view text) {
  return text.find_first_of(".eE") != std::string_view::npos || text.find("inf") != std::string_view::npos ||
         text.find("nan") != std::string_view::npos;
}

}  // namespace

std::optional<bool> Scalar::as_bool() const {
  if (kind != ScalarKind::boolean) return std::nullopt;
  for (std::string_view w : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    if (text == w) return true;
  }
  for (std::string_view w : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}) {
    if (text == w) return false;
  }
  return std::nullopt;
}

// Parses sign and magnitude separately, with the base chosen by prefix. The integer kind does not
// guarantee a result: "09" resolves as an integer but fails here as octal, and so does a number
// outside the signed 64-bit range.
std::optional<std::int64_t> Scalar::as_int() const {
  if (kind != ScalarKind::integer) return std::nullopt;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Underscores go before the prefix tests, so "0_17" becomes "017" and is read as octal 15.
  const std::string plain = without_underscores(s);
  std::string_view p = plain;
  std::optional<std::uint64_t> magnitude;
  if (p.find(':') != std::string_view::npos) {
    magnitude = parse_sexagesimal(p);
  } else if (p.size() > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    magnitude = parse_unsigned(p.substr(2), 16);
  } else if (p.size() > 2 && p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) {
    magnitude = parse_unsigned(p.substr(2), 8);
  } else if (p.size() > 2 && p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) {
    magnitude = parse_unsigned(p.substr(2), 2);
  } else if (p.size() > 1 && p[0] == '0') {
    // kubectl's reader takes a leading 0 as octal
    magnitude = parse_unsigned(p.substr(1), 8);
  } else {
    // A lone "0" also lands here, since the octal branch needs at least two characters.
    magnitude = parse_unsigned(p, 10);
  }
  if (!magnitude) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative side reaches one further than the positive one, to 2^63. Negating while still
    // unsigned wraps to the right bit pattern, where negating a signed 2^63 would overflow.
    if (*magnitude > max + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - *magnitude);
  }
  if (*magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

// A floating kind can still yield nullopt: "1.2.3" resolves as a float, but parsing stops after
// "1.2" and the leftover text is refused.
std::optional<double> Scalar::as_double() const {
  if (kind != ScalarKind::floating) return std::nullopt;
  std::string_view s = text;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    // The sign has to be gone before from_chars, which does not accept a leading plus.
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  const std::string plain = without_underscores(s);
  std::string_view p = plain;
  double value = 0;
  if (const auto colon = p.rfind(':'); colon != std::string_view::npos) {
    // Only the last base 60 group can carry a fraction, so "190:20:30.15" splits into 685230 and
    // ".15", parsed as "0.15" and added. Without a dot, the substr below takes the whole text.
    const auto dot = p.find('.', colon);
    const auto whole = parse_sexagesimal(p.substr(0, dot));
    if (!whole) return std::nullopt;
    double frac = 0;
    if (dot != std::string_view::npos && dot + 1 < p.size()) {
      const std::string f = "0" + std::string(p.substr(dot));
      std::from_chars(f.data(), f.data() + f.size(), frac);
    }
    value = static_cast<double>(*whole) + frac;
  } else {
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc{} || end != p.data() + p.size()) return std::nullopt;
  }
  return negative ? -value : value;
}

// A break means that at least one side could not be converted, and the texts decide instead. Two
// "09" integers are therefore equal although neither has a value.
bool operator==(const Scalar& a, const Scalar& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case ScalarKind::null: return true;
    case ScalarKind::boolean: {
      const auto x = a.as_bool();
      const auto y = b.as_bool();
      if (x && y) return *x == *y;
      break;
    }
    case ScalarKind::integer: {
      const auto x = a.as_int();
      const auto y = b.as_int();
      if (x && y) return *x == *y;
      break;
    }
    case ScalarKind::floating: {
      const auto x = a.as_double();
      const auto y = b.as_double();
      // NaN differs from itself under ==, so without the second test a tree holding ".nan" would
      // not equal its own copy.
      if (x && y) return *x == *y || (std::isnan(*x) && std::isnan(*y));
      break;
    }
    case ScalarKind::string: break;
  }
  return a.text == b.text;
}

// Returns the first match if append has introduced a duplicate key. The pointer refers into the
// entry vector, so adding or removing entries can invalidate it.
const Value* Mapping::find(std::string_view key) const {
  for (const auto& e : m_entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value* Mapping::find(std::string_view key) {
  for (auto& e : m_entries) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

void Mapping::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  m_entries.push_back(MapEntry{std::move(key), std::move(value)});
}

void Mapping::append(std::string key, Value value) {
  m_entries.push_back(MapEntry{std::move(key), std::move(value)});
}

bool Mapping::erase(std::string_view key) {
  // Stops at the first match, so a later duplicate of the key stays.
  for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
    if (it->key == key) {
      m_entries.erase(it);
      return true;
    }
  }
  return false;
}

bool Mapping::swap_remove(std::string_view key) {
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].key == key) {
      // Skips the move when the match is already last, which would move an entry onto itself.
      // Removing b from a, b, c, d leaves a, d, c.
      if (i + 1 != m_entries.size()) m_entries[i] = std::move(m_entries.back());
      m_entries.pop_back();
      return true;
    }
  }
  return false;
}

bool operator==(const Mapping& a, const Mapping& b) {
  return a.m_entries == b.m_entries;
}

Value Value::integer(std::int64_t value) {
  return Value{Scalar{ScalarKind::integer, std::to_string(value)}};
}

Value Value::floating(double value) {
  if (std::isnan(value)) return Value{Scalar{ScalarKind::floating, ".nan"}};
  if (std::isinf(value)) return Value{Scalar{ScalarKind::floating, value < 0 ? "-.inf" : ".inf"}};
  char buf[64];
  // Without a format argument, to_chars gives the shortest text that reads back as the same
  // double, and may choose either plain or exponent notation.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, ec == std::errc{} ? end : buf);
  // A whole number such as 3 comes out as "3", which would resolve as an integer, so it becomes
  // "3.0". The exponent case below turns "1e+20" into "1.0e+20".
  if (!has_fraction_or_exponent(text)) {
    text += ".0";
  } else if (text.find('.') == std::string::npos) {
    // "1e+20" is a float to YAML 1.2 but a string to a strict YAML 1.1 reader
    text.insert(text.find_first_of("eE"), ".0");
  }
  return Value{Scalar{ScalarKind::floating, std::move(text)}};
}

// The pointer refers to text owned by this value, so it lasts only while the value keeps that
// scalar.
const std::string* Value::as_string() const noexcept {
  const auto* s = scalar();
  return s != nullptr && s->kind == ScalarKind::string ? &s->text : nullptr;
}

// Comparing the variants checks that both hold the same alternative first, then recurses through
// sequences and mapping entries.
bool operator==(const Value& a, const Value& b) {
  return a.m_tag == b.m_tag && a.m_data == b.m_data;
}

}  // namespace quelmar::yaml
