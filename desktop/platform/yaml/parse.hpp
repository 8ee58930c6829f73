/// Reading YAML text into the value tree with yaml-cpp: plain scalars are resolved by the
/// rules of scalar.hpp, quoted ones stay strings, standard tags fold into the kind, other
/// tags are kept. Duplicate keys, non-scalar keys, nesting deeper than `max_depth` and
/// documents that grow past `max_nodes` through aliases are errors. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "yaml/error.hpp"
#include "yaml/value.hpp"

namespace quelmar::yaml {

inline constexpr std::size_t max_depth = 512;
inline constexpr std::size_t max_nodes = 1'000'000;

/// Every document of the text, in order; an empty text (or one with only comments) has none.
Result<std::vector<Value>> parse_all(std::string_view text);

/// The one document of the text; null when it has none. More than one document is an error.
Result<Value> parse(std::string_view text);

}  // namespace quelmar::yaml
