/// UTF-8 text helpers shared by kvelm's modules: validation, lossy decoding, Unicode
/// white-space trimming, and (through the C.UTF-8 locale set up by main) lower-casing and
/// display widths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvelm::text {

bool valid_utf8(std::string_view bytes);

/// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

/// The scalar values of valid UTF-8 text (invalid bytes are skipped).
std::vector<char32_t> code_points(std::string_view text);
std::string to_utf8(char32_t cp);

bool is_unicode_space(char32_t cp);
/// C0 controls, DEL and C1 controls (U+0080..U+009F): a terminal acts on them instead of
/// showing them (U+009D opens an operating-system command, as ESC "]" does).
bool is_control(char32_t cp);
std::string trim(std::string_view text);

std::string lower(std::string_view text);
std::size_t char_count(std::string_view text);
/// The first `count` scalar values of the text.
std::string take_chars(std::string_view text, std::size_t count);
/// Removes the last scalar value.
void pop_char(std::string& text);

/// Columns the text takes on a terminal (non-printable characters count as 0).
std::size_t display_width(std::string_view text);

/// Forces the C.UTF-8 character type, so that widths and lower-casing follow Unicode.
void use_utf8_ctype();

}  // namespace kvelm::text
