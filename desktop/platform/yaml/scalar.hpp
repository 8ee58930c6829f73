/// How plain scalars resolve and when a string has to be quoted. The resolver reads a plain
/// scalar as non-string whenever a YAML 1.1 reader (the one kubectl uses), a YAML 1.2 core
/// schema reader, or both would; the quoting rule is stricter still, so that a written
/// string reads back as that string under either schema. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "yaml/error.hpp"
#include "yaml/value.hpp"

namespace quelmar::yaml {

/// The kind a plain (unquoted, untagged) scalar with this text resolves to.
ScalarKind resolve_plain(std::string_view text);

/// True when writing the string as a plain scalar would not read back as that string under
/// YAML 1.1 or 1.2 (numbers, booleans, null words, indicators, ": ", " #", leading or
/// trailing blanks, control characters, line breaks, ...).
bool needs_quotes(std::string_view text);

/// The one-line YAML text of a string scalar: the text itself when it can stay plain, else
/// a double-quoted form with escapes. Fails when the string is not valid UTF-8.
Result<std::string> format_string(std::string_view text);

}  // namespace quelmar::yaml
