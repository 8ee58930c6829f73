/*
 * Walks a JSON text once from front to back and reports what it meets to a handler, with a stack
 * of bits in place of recursion. scan() holds the grammar of values, commas and brackets, while
 * Scanner holds the cursor and consumes one token at a time. Each token that succeeds leaves the
 * cursor just past itself, which is where scan() goes on. The first refusal, from a token or from
 * the handler, ends the pass, and events already delivered stand.
 */
#include "json/scan.hpp"

#include "base/utf8.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace quelmar::json {
namespace {

// Borrows the text, which must outlive it. peek(), advance(), string() and number() do not test
// for the end first, so a caller checks at_end() before them. After a false result the cursor may
// stand inside a token, so the pass cannot resume from there.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

  // The length test comes first so that a text of one or two bytes is not read past its end. The
  // casts matter where char is signed: 0xEF would compare as a negative number and never match.
  void skip_bom() {
    if (m_end - m_p >= 3 && static_cast<unsigned char>(m_p[0]) == 0xEF && static_cast<unsigned char>(m_p[1]) == 0xBB &&
        static_cast<unsigned char>(m_p[2]) == 0xBF) {
      m_p += 3;
    }
  }

  void skip_space() {
    while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) ++m_p;
  }

  [[nodiscard]] bool at_end() const { return m_p == m_end; }
  [[nodiscard]] char peek() const { return *m_p; }
  void advance() { ++m_p; }

  bool expect(char c) {
    skip_space();
    if (m_p == m_end || *m_p != c) return false;
    ++m_p;
    return true;
  }

  /// A string whose opening quote is next; `out` views it until the next string is read.
  bool string(std::string_view& out) {
    ++m_p;  // the opening quote
    // The first loop only moves the cursor. The first backslash ends it, and the second loop
    // carries on from that spot with the part already read copied to m_scratch.
    const char* start = m_p;
    // The common case: no escape, so the view points into the text.
    while (m_p != m_end) {
      const auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(m_p - start));
        ++m_p;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++m_p;
      } else if (!utf8_sequence()) {
        return false;
      }
    }
    // The loop ends without returning either at the end of the text, an unterminated string, or at
    // a backslash.
    if (m_p == m_end) return false;
    // Overwrites the last string that had escapes, which is why an earlier view may not be kept.
    m_scratch.assign(start, m_p);
    while (m_p != m_end) {
      const auto c = static_cast<unsigned char>(*m_p);
      if (c == '"') {
        out = m_scratch;
        ++m_p;
        return true;
      }
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        m_scratch += static_cast<char>(c);
        ++m_p;
      } else {
        const char* from = m_p;
        if (!utf8_sequence()) return false;
        m_scratch.append(from, m_p);
      }
    }
    return false;
  }

  // Compares a prefix only: "falsey" passes here, and scan() refuses the "y" left over after the
  // value.
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word) return false;
    m_p += word.size();
    return true;
  }

  /// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double.
  bool number() {
    // scan() sends every character that starts no other value here, so a stray letter or the "]"
    // of "[1,]" is refused below as a number without digits.
    const char* start = m_p;
    if (*m_p == '-') ++m_p;
    if (m_p == m_end) return false;
    // Nothing may follow a leading zero as an integer digit: "01" ends after the 0, and scan()
    // then refuses the 1.
    if (*m_p == '0') {
      ++m_p;
    } else if (*m_p >= '1' && *m_p <= '9') {
      skip_digits();
    } else {
      return false;
    }
    bool plain_integer = true;
    if (m_p != m_end && *m_p == '.') {
      ++m_p;
      if (!skip_digits()) return false;
      plain_integer = false;
    }
    if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
      ++m_p;
      if (m_p != m_end && (*m_p == '+' || *m_p == '-')) ++m_p;
      if (!skip_digits()) return false;
      plain_integer = false;
    }
    // Up to 19 characters an integer fits a 64-bit integer; anything longer, and any fraction
    // or exponent, is read as a double, and one that overflows is refused.
    if (plain_integer && m_p - start <= 19) return true;
    return finite_double(start, m_p);
  }

 private:
  bool skip_digits() {
    const char* from = m_p;
    while (m_p != m_end && *m_p >= '0' && *m_p <= '9') ++m_p;
    return m_p != from;
  }

  static bool finite_double(const char* from, const char* to) {
    double value = 0;
    // from_chars leaves value alone when out of range and does not say in which direction, so the
    // text itself has to tell.
    const auto [end, ec] = std::from_chars(from, to, value);
    if (ec == std::errc{}) return end == to;
    if (ec != std::errc::result_out_of_range) return false;
    // Out of range: an underflow reads as zero (accepted), an overflow as infinity (refused).
    return decimal_order(from, to) < 0;
  }

  /// The power of ten of the number's leading digit (nothing but overflow and underflow asks).
  static long long decimal_order(const char* p, const char* to) {
    // Zeros before the first other digit count down once past the point, and digits after it count
    // up before the point. 1234 gives 3; 0.0000001e-400 gives -7 - 400 = -407 and is accepted;
    // 1e400 gives 400 and is refused. Such numbers lie far from 1, so the sign decides.
    if (*p == '-') ++p;
    long long order = 0;
    bool seen_digit = false;
    bool in_fraction = false;
    for (; p != to && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!seen_digit) {
        if (*p == '0') {
          if (in_fraction) --order;
          continue;
        }
        seen_digit = true;
        if (in_fraction) --order;
        continue;
      }
      if (!in_fraction) ++order;
    }
    if (!seen_digit) return -1;  // zero
    long long exponent = 0;
    if (p != to) {
      ++p;
      bool negative = false;
      if (*p == '+' || *p == '-') negative = *p++ == '-';
      for (; p != to; ++p) {
        // Digits beyond this bound are dropped: the value stays under 10^10, so a long exponent
        // cannot overflow, and only the sign of the sum is wanted.
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p - '0');
      }
      if (negative) exponent = -exponent;
    }
    return order + exponent;
  }

  /// One UTF-8 sequence of two to four bytes, as RFC 3629 allows them.
  bool utf8_sequence() {
    const auto sequence = utf8_sequence_at(std::string_view(m_p, static_cast<std::size_t>(m_end - m_p)), 0);
    // Both callers come with a byte of 0x80 or more, which can't be a character alone, so a length
    // under 2 is a refusal. The cursor then stays put.
    if (sequence.length < 2) return false;
    m_p += sequence.length;
    return true;
  }

  bool hex4(std::uint32_t& out) {
    if (m_end - m_p < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *m_p++;
      out <<= 4;
      if (c >= '0' && c <= '9') {
        out |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        out |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        out |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  /// A backslash and what it stands for, appended to the scratch buffer.
  bool escape() {
    ++m_p;
    if (m_p == m_end) return false;
    const char c = *m_p++;
    switch (c) {
      case '"': m_scratch += '"'; return true;
      case '\\': m_scratch += '\\'; return true;
      case '/': m_scratch += '/'; return true;
      case 'b': m_scratch += '\b'; return true;
      case 'f': m_scratch += '\f'; return true;
      case 'n': m_scratch += '\n'; return true;
      case 'r': m_scratch += '\r'; return true;
      case 't': m_scratch += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate first
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u') return false;
      m_p += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(m_scratch, code);
    return true;
  }

  const char* m_p;
  const char* m_end;
  std::string m_scratch;
};

}  // namespace

bool scan(std::string_view text, ScanHandler& handler) {
  Scanner s(text);
  s.skip_bom();
  std::vector<bool> open;  // true for an object
  std::string_view piece;

  // A key, its colon, and the space before the value that follows.
  auto member_key = [&]() {
    // The handler receives the key before the colon is checked, so {"a" 1} still reports "a"
    // before the pass fails.
    s.skip_space();
    if (s.at_end() || s.peek() != '"' || !s.string(piece) || !handler.key(piece)) return false;
    return s.expect(':');
  };

  for (;;) {
    // One value.
    s.skip_space();
    if (s.at_end()) return false;
    switch (s.peek()) {
      case '{':
      case '[': {
        const bool object = s.peek() == '{';
        s.advance();
        if (!(object ? handler.start_object() : handler.start_array())) return false;
        s.skip_space();
        // An empty container is closed here without being pushed. This is the only place where a
        // bracket may close with no value before it, so a trailing comma is refused.
        if (!s.at_end() && s.peek() == (object ? '}' : ']')) {
          s.advance();
          if (!(object ? handler.end_object() : handler.end_array())) return false;
          break;
        }
        open.push_back(object);
        if (object && !member_key()) return false;
        continue;
      }
      case '"':
        if (!s.string(piece) || !handler.string(piece)) return false;
        break;
      case 't':
        if (!s.literal("true") || !handler.scalar()) return false;
        break;
      case 'f':
        if (!s.literal("false") || !handler.scalar()) return false;
        break;
      case 'n':
        if (!s.literal("null") || !handler.scalar()) return false;
        break;
      default:
        if (!s.number() || !handler.scalar()) return false;
        break;
    }

    // After a value: close what ends here, up to the next value.
    for (;;) {
      // Each turn closes one container; a comma leaves for the next value. In [[1]], two turns
      // after the 1 empty the stack and the third requires the end of the text.
      s.skip_space();
      if (open.empty()) return s.at_end();
      if (s.at_end()) return false;
      const char c = s.peek();
      if (c == ',') {
        s.advance();
        if (open.back() && !member_key()) return false;
        break;
      }
      if (c != (open.back() ? '}' : ']')) return false;
      s.advance();
      const bool object = open.back();
      open.pop_back();
      if (!(object ? handler.end_object() : handler.end_array())) return false;
    }
  }
}

}  // namespace quelmar::json
