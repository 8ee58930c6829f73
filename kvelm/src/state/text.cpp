/*
 * Converts between UTF-8 bytes and code points for the rest of the program. decode is the one
 * place that judges whether bytes are valid; valid_utf8, lossy_utf8 and code_points walk the text
 * with it. Trimming, lower-casing, cutting and measuring work on code_points, so they never split
 * a character, and text they rebuild with to_utf8 loses its invalid bytes. lower and display_width
 * depend on the process locale, so use_utf8_ctype must run before them.
 */
#include "state/text.hpp"

#include <clocale>
#include <cwchar>
#include <cwctype>

namespace kvelm::text {
namespace {

// Decodes one scalar value at `i`; returns its length or 0 when the bytes are not valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  // The cast keeps bytes from 0x80 up from turning negative where char is signed. The caller
  // guarantees that i lies inside the text.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    // min is the smallest value that needs this length. It exposes overlong forms: C0 80 decodes
    // to 0, which is below 0x80.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking first keeps the loop inside the
  // view.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, values beyond Unicode's last code point, and the surrogates, which
  // UTF-8 may not encode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Length of the longest prefix at `i` that could start a valid sequence (at least 1), so that
// a broken sequence is replaced by one U+FFFD.
std::size_t invalid_run(std::string_view s, std::size_t i) {
  // For E2 82 followed by "A" the lead byte promises 3 bytes but only one continuation follows, so
  // the run is 2 and "A" survives.
  const unsigned c = static_cast<unsigned char>(s[i]);
  std::size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
  std::size_t k = 1;
  while (k < len && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
  return k;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  char32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  char32_t cp = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = decode(bytes, i, cp);
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8.
      out += "\xEF\xBF\xBD";
      i += invalid_run(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  char32_t cp = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = decode(text, i, cp);
    if (n == 0) {
      // Moves on by a single byte, so a valid character right after a broken one is still found.
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Does not check its input: cp must be a Unicode scalar value. U+00E9 becomes 0xC0|3 and
// 0x80|0x29, that is C3 A9.
std::string to_utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// Covers the no-break space U+00A0 and the ideographic space U+3000, but not the zero-width space
// U+200B.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Text made only of white space gives an empty string, since begin runs up to end.
std::string trim(std::string_view text) {
  const auto cps = code_points(text);
  std::size_t begin = 0;
  std::size_t end = cps.size();
  while (begin < end && is_unicode_space(cps[begin])) ++begin;
  while (end > begin && is_unicode_space(cps[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out += to_utf8(cps[i]);
  return out;
}

// Maps one code point to one code point, though the byte length may change.
std::string lower(std::string_view text) {
  std::string out;
  for (const char32_t cp : code_points(text)) {
    out += to_utf8(static_cast<char32_t>(std::towlower(static_cast<wint_t>(cp))));
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  return code_points(text).size();
}

std::string take_chars(std::string_view text, std::size_t count) {
  std::string out;
  for (const char32_t cp : code_points(text)) {
    // The test comes before the append, so a count of 0 gives an empty string.
    if (count-- == 0) break;
    out += to_utf8(cp);
  }
  return out;
}

// Removes one code point, so a combining accent goes before the letter that carries it.
void pop_char(std::string& text) {
  auto cps = code_points(text);
  if (cps.empty()) return;
  cps.pop_back();
  text.clear();
  for (const char32_t cp : cps) text += to_utf8(cp);
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (const char32_t cp : code_points(text)) {
    // wcwidth gives 2 for wide East Asian characters, 0 for combining marks and -1 for
    // non-printable ones; the last two add nothing.
    const int w = ::wcwidth(static_cast<wchar_t>(cp));
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  return width;
}

// Tries two spellings of the same locale name. If neither exists, the character type stays as it
// was.
void use_utf8_ctype() {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) std::setlocale(LC_CTYPE, "C.utf8");
}

}  // namespace kvelm::text
