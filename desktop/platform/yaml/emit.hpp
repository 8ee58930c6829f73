/// Our YAML writer (yaml-cpp's emitter leaves "true", "123" and "on" unquoted, so it is
/// never used): block style, two-space indent, sequences inside mappings written at the
/// key's indentation as kubectl writes them, every ambiguous string double-quoted. The text
/// is read back and compared with the tree before it is handed out. Pure; any thread.
#pragma once

#include <string>

#include "yaml/error.hpp"
#include "yaml/value.hpp"

namespace quelmar::yaml {

/// The text of one document, ending in a line feed. Fails when a string is not valid UTF-8,
/// a non-string scalar's text does not read as its kind, a tag cannot be written, or the
/// written text does not read back as the same tree (then no text is returned).
Result<std::string> emit(const Value& document);

/// Same structure, same keys in the same order, same scalar kinds and texts (nulls are
/// equal whatever their text), same tags. Stricter than operator==.
bool same_tree(const Value& a, const Value& b);

}  // namespace quelmar::yaml
