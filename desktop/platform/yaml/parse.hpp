/// Reading YAML text into the value tree from yaml-cpp's parser events: plain scalars are
/// resolved by the rules of scalar.hpp, quoted ones stay strings, standard tags fold into the
/// kind, other tags are kept, merge keys ("<<") are resolved as kubectl's reader resolves
/// them. Duplicate keys, non-scalar keys, nesting deeper than `max_depth` and documents that
/// grow past `max_nodes` or `max_expanded_bytes` through aliases are errors; every text ends
/// in a value or an error. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "yaml/error.hpp"
#include "yaml/value.hpp"

namespace quelmar::yaml {

/// The prefix of the YAML core schema's tags ("tag:yaml.org,2002:str" and the like).
inline constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";
inline constexpr std::size_t max_depth = 512;
/// Nodes a document may hold, counting every alias's copy: room for 100,000 contexts of a
/// kubeconfig (about 12 nodes each) at about 100 bytes of memory a node.
inline constexpr std::size_t max_nodes = 2'000'000;
/// Bytes of scalar and key text a document may hold, counting every alias's copy.
inline constexpr std::size_t max_expanded_bytes = 64 * 1024 * 1024;

/// Every document of the text, in order; an empty text (or one with only comments) has none.
Result<std::vector<Value>> parse_all(std::string_view text);

/// The one document of the text; null when it has none. More than one document is an error.
Result<Value> parse(std::string_view text);

/// The same documents as parse_all, read by libyaml, several times faster; for large texts that
/// are only read. The nodes' marks are libyaml's and may differ from parse_all's by a column;
/// a text that libyaml or the tree's rules refuse is read again by parse_all, so an error is
/// always parse_all's, with its marks.
Result<std::vector<Value>> parse_all_fast(std::string_view text);

/// The one document of the text as parse does, read by parse_all_fast.
Result<Value> parse_fast(std::string_view text);

}  // namespace quelmar::yaml
