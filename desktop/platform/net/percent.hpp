/// Percent-encoding for the pieces of request URLs: path segments and query values are
/// encoded so that only RFC 3986 unreserved characters stay literal (a `+` becomes %2B,
/// since Go servers read a literal `+` in a query as a space). Also the matching decoder.
/// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelmar::net {

/// Every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex).
std::string encode_path_segment(std::string_view segment);
std::string encode_query_value(std::string_view value);

/// "k1=v1&k2=v2" from pairs, both sides encoded; empty input gives "".
std::string encode_query(const std::vector<std::pair<std::string, std::string>>& params);

/// Decodes %XX escapes; with `plus_as_space` a `+` becomes a blank (form encoding).
/// An invalid escape gives nothing.
std::optional<std::string> percent_decode(std::string_view text, bool plus_as_space = false);

/// Splits a query string into decoded pairs (form rules: `+` is a blank). Pairs whose
/// escapes are invalid are dropped.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace quelmar::net
