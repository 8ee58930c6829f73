/// UTF-8 helpers: strict validation (no overlong forms, no surrogates, nothing above
/// U+10FFFF), walking code points with U+FFFD for every invalid byte, and lossy
/// conversion, trimming of Unicode white space, the control-character test, and outside text
/// made safe to quote in an error message. Header-only, pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelmar {

/// The code point of the valid sequence at `i` and its length, or length 0 when the byte
/// at `i` does not start one.
struct Utf8Sequence {
  std::uint32_t code_point = 0;
  std::size_t length = 0;
};

inline Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return {};
  }
  if (i + len > s.size()) return {};
  for (std::size_t k = 1; k < len; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {};
  }
  return {cp, len};
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = utf8_sequence_at(s, i);
    if (seq.length == 0) return false;
    i += seq.length;
  }
  return true;
}

/// Calls fn(code point) for each character; every byte that starts no valid sequence
/// gives U+FFFD.
template <class F>
void for_each_code_point(std::string_view s, F fn) {
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = utf8_sequence_at(s, i);
    if (seq.length == 0) {
      fn(std::uint32_t{0xFFFD});
      ++i;
    } else {
      fn(seq.code_point);
      i += seq.length;
    }
  }
}

inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

/// C0 controls, DEL and C1 controls (U+0080..U+009F): the code points a terminal may act on.
inline bool is_control_code_point(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

/// Whether the text holds a control character; bytes that start no valid sequence count as
/// text (a raw 0x80..0x9F byte is no C1 control to a UTF-8 terminal).
inline bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto seq = utf8_sequence_at(s, i);
    if (seq.length != 0 && is_control_code_point(seq.code_point)) return true;
    i += seq.length == 0 ? 1 : seq.length;
  }
  return false;
}

/// The invisible code points that reorder or break the text around them: the bidi marks,
/// embeddings, overrides and isolates, and the line and paragraph separators.
inline bool is_bidi_or_separator_code_point(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

/// The most code points of outside text that an error message quotes; what is longer is cut
/// and ends in "\u2026".
inline constexpr std::size_t max_quoted_code_points = 200;

/// Outside text (a key, a name, a path read from a file or the environment) as an error
/// message quotes it: every control, bidi and separator code point written as \xHH or
/// \uHHHH, every byte that starts no valid sequence as \xHH, and the text cut after
/// `max_code_points` with "\u2026". Every error text that carries outside text quotes it
/// through here, so that no terminal, log viewer or page acts on or reorders it.
inline std::string quote_outside_text(std::string_view text, std::size_t max_code_points = max_quoted_code_points) {
  constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() < 64 ? text.size() + 8 : 72);
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (shown == max_code_points) {
      out += "\xE2\x80\xA6";
      break;
    }
    ++shown;
    const auto seq = utf8_sequence_at(text, i);
    if (seq.length == 0 || is_control_code_point(seq.code_point)) {
      const auto byte = seq.length == 0 ? static_cast<unsigned char>(text[i]) : seq.code_point;
      out += '\\';
      if (byte == '\n' || byte == '\r' || byte == '\t') {
        out += byte == '\n' ? 'n' : byte == '\r' ? 'r' : 't';
      } else {
        out += 'x';
        out += hex[(byte >> 4) & 0xF];
        out += hex[byte & 0xF];
      }
      i += seq.length == 0 ? 1 : seq.length;
      continue;
    }
    if (is_bidi_or_separator_code_point(seq.code_point)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += hex[(seq.code_point >> shift) & 0xF];
    } else {
      out.append(text, i, seq.length);
    }
    i += seq.length;
  }
  return out;
}

/// Unicode's White_Space property.
inline bool is_unicode_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

/// The text without Unicode white space at either end; bytes that start no valid sequence
/// count as text.
inline std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto seq = utf8_sequence_at(s, begin);
    if (seq.length == 0 || !is_unicode_white_space(seq.code_point)) break;
    begin += seq.length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto seq = utf8_sequence_at(s, start);
    if (seq.length != end - start || !is_unicode_white_space(seq.code_point)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

/// The text with every byte that starts no valid sequence replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for_each_code_point(bytes, [&](std::uint32_t cp) { append_utf8(out, cp); });
  return out;
}

}  // namespace quelmar
