#include "yaml/scalar.hpp"

#include <array>
#include <cstdint>

#include "base/utf8.hpp"

namespace quelmar::yaml {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_octal(char c) {
  return c >= '0' && c <= '7';
}
bool is_sign(char c) {
  return c == '+' || c == '-';
}

std::string_view drop_sign(std::string_view s) {
  if (!s.empty() && is_sign(s.front())) s.remove_prefix(1);
  return s;
}

/// Every character satisfies `digit` or is '_', and at least one is a digit.
template <class Pred>
bool digits_with_underscores(std::string_view s, Pred digit) {
  bool any = false;
  for (char c : s) {
    if (digit(c)) {
      any = true;
    } else if (c != '_') {
      return false;
    }
  }
  return any;
}

bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

constexpr std::array<std::string_view, 22> bool_words = {
    "true", "True", "TRUE", "false", "False", "FALSE", "yes", "Yes", "YES", "no", "No",
    "NO",   "on",   "On",   "ON",    "off",   "Off",   "OFF", "y",   "Y",   "n",  "N"};

bool is_bool_word(std::string_view s) {
  for (auto w : bool_words) {
    if (s == w) return true;
  }
  return false;
}

/// [1-9][0-9_]*(:[0-5]?[0-9])+ after the sign: YAML 1.1 base 60 (the float form allows a
/// leading 0 in the first group).
bool is_sexagesimal_int(std::string_view body, bool leading_zero = false) {
  const auto colon = body.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto head = body.substr(0, colon);
  if (!is_digit(head.front()) || (head.front() == '0' && !leading_zero) || !digits_with_underscores(head, is_digit)) {
    return false;
  }
  auto rest = body.substr(colon);
  while (!rest.empty()) {
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && n < 2 && is_digit(rest[n])) ++n;
    if (n == 0) return false;
    if (n == 2 && rest[0] > '5') return false;
    rest.remove_prefix(n);
  }
  return true;
}

bool is_int(std::string_view s) {
  const auto body = drop_sign(s);
  if (body.empty()) return false;
  if (body.size() > 2 && body[0] == '0') {
    const char p = body[1];
    const auto digits = body.substr(2);
    if (p == 'x' || p == 'X') return digits_with_underscores(digits, is_hex);
    if (p == 'o' || p == 'O') return digits_with_underscores(digits, is_octal);
    if (p == 'b' || p == 'B') return digits_with_underscores(digits, [](char c) { return c == '0' || c == '1'; });
  }
  // Decimal and YAML 1.1 octal ("017"); a reader that rejects "09" as octal reads it as a
  // float instead, which is still not a string.
  if (is_digit(body.front()) && digits_with_underscores(body, is_digit)) return true;
  // Go's reader drops every "_" after a leading sign ("+_1").
  if (body.size() != s.size() && digits_with_underscores(body, is_digit)) return true;
  return is_sexagesimal_int(body);
}

/// [0-9]+ possibly empty, with '_' allowed when `underscores`.
std::size_t scan_digits(std::string_view s, bool underscores) {
  std::size_t n = 0;
  while (n < s.size() && (is_digit(s[n]) || (underscores && s[n] == '_'))) ++n;
  return n;
}

/// Optional exponent [eE][-+]?[0-9]+ that must take the whole rest.
bool exponent_rest(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest.front() != 'e' && rest.front() != 'E') return false;
  rest.remove_prefix(1);
  if (!rest.empty() && is_sign(rest.front())) rest.remove_prefix(1);
  return !rest.empty() && scan_digits(rest, false) == rest.size();
}

/// YAML 1.2 core: (\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? after the sign.
bool is_core_float(std::string_view body) {
  std::size_t i = scan_digits(body, false);
  if (i == 0) {
    if (i >= body.size() || body[i] != '.') return false;
    ++i;
    const auto frac = scan_digits(body.substr(i), false);
    if (frac == 0) return false;
    i += frac;
  } else if (i < body.size() && body[i] == '.') {
    ++i;
    i += scan_digits(body.substr(i), false);
  }
  return exponent_rest(body.substr(i));
}

/// YAML 1.1: ([0-9][0-9_]*)?\.[0-9._]*([eE][-+]?[0-9]+)? with at least one digit, and
/// base 60 floats [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*.
bool is_yaml11_float(std::string_view body) {
  std::size_t i = 0;
  bool any_digit = false;
  if (i < body.size() && is_digit(body[i])) {
    const auto n = scan_digits(body, true);
    any_digit = true;
    i = n;
    if (i < body.size() && body[i] == ':') {
      // base 60: the part before the dot must be a sexagesimal integer
      const auto dot = body.find('.', i);
      if (dot == std::string_view::npos) return false;
      return is_sexagesimal_int(body.substr(0, dot), true) &&
             scan_digits(body.substr(dot + 1), true) == body.size() - dot - 1;
    }
  }
  if (i >= body.size() || body[i] != '.') return false;
  ++i;
  while (i < body.size() && (is_digit(body[i]) || body[i] == '_' || body[i] == '.')) {
    if (is_digit(body[i])) any_digit = true;
    ++i;
  }
  return any_digit && exponent_rest(body.substr(i));
}

bool is_special_float(std::string_view s) {
  const auto body = drop_sign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") return true;
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

bool is_float(std::string_view s) {
  if (is_special_float(s)) return true;
  const auto body = drop_sign(s);
  if (body.empty()) return false;
  if (is_core_float(body) || is_yaml11_float(body)) return true;
  // Go's reader drops "_" before trying its float pattern ("1_0e3").
  if (is_digit(s.front()) || is_sign(s.front())) {
    std::string plain;
    for (char c : body) {
      if (c != '_') plain.push_back(c);
    }
    if (!plain.empty() && is_core_float(plain)) return true;
  }
  return false;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_word_in_any_case(std::string_view s) {
  for (std::string_view w : {"true", "false", "yes", "no", "on", "off", "y", "n", "null"}) {
    if (equals_ignoring_case(s, w)) return true;
  }
  return false;
}

/// A code point that a plain or a quoted-unescaped scalar must not carry as is: C0 and C1
/// controls, DEL, NEL, the line and paragraph separators, the byte-order mark, and U+FFFE
/// and U+FFFF, which a YAML 1.1 reader refuses anywhere in a file (surrogates never reach
/// here: they are not valid UTF-8).
bool needs_escape(std::uint32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

/// Decodes valid UTF-8 (checked by the caller) one code point at a time.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool has_escaped_code_point(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (needs_escape(next_code_point(s, i))) return true;
  }
  return false;
}

constexpr std::string_view leading_indicators = "-?:,[]{}#&*!|>'\"%@`";

void append_hex(std::string& out, std::uint32_t value, int digits) {
  constexpr char hex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(hex[(value >> shift) & 0xF]);
}

std::string double_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (needs_escape(cp)) {
      // "\xHH" only below 0x80: yaml-cpp turns "\N" and some 8-bit escapes into raw bytes
      if (cp < 0x80) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else {
        out += "\\u";
        append_hex(out, cp, 4);
      }
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  out.push_back('"');
  return out;
}

}  // namespace

ScalarKind resolve_plain(std::string_view text) {
  if (is_null_word(text)) return ScalarKind::null;
  if (is_bool_word(text)) return ScalarKind::boolean;
  if (is_int(text)) return ScalarKind::integer;
  if (is_float(text)) return ScalarKind::floating;
  return ScalarKind::string;
}

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  const char first = text.front();
  const char last = text.back();
  if (first == ' ' || first == '\t' || last == ' ' || last == '\t') return true;
  if (leading_indicators.find(first) != std::string_view::npos) return true;
  // Anything that opens like a number (integers, floats, dates and times, ".inf") is
  // quoted, whatever the rest: cheaper than tracking every schema's number forms exactly.
  if (is_digit(first) || first == '+' || first == '.') return true;
  if (text == "~" || text == "=" || text == "<<") return true;
  if (is_word_in_any_case(text)) return true;
  if (last == ':') return true;
  if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return true;
  if (!valid_utf8(text)) return true;
  if (has_escaped_code_point(text)) return true;
  return resolve_plain(text) != ScalarKind::string;
}

Result<std::string> format_string(std::string_view text) {
  if (!valid_utf8(text)) return tl::unexpected(Error{"a string is not valid UTF-8"});
  if (!needs_quotes(text)) return std::string(text);
  return double_quoted(text);
}

}  // namespace quelmar::yaml
