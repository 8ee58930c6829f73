/// nlohmann's JSON, with its reader and writer compiled once. The text parser, its lexer and
/// SAX builders, and the serialiser are class templates with large members; without this,
/// every unit that parses or dumps compiles and optimises its own copy of them. The
/// declarations below make those units use the copies compiled in nlohmann.cpp (part of
/// quelmar_platform_json, which a target that includes this header links). Include this
/// header instead of <nlohmann/json.hpp>.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quelmar::json::compiled {
using Plain = nlohmann::json;
using Ordered = nlohmann::ordered_json;
// What parse() reads through: a pointer range (string_view, const char*) and a string's range.
using FromPointers = nlohmann::detail::iterator_input_adapter<const char*>;
using FromString = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
}  // namespace quelmar::json::compiled

#define QUELMAR_JSON_COMPILED_READER(J, INPUT)                                 \
  extern template class nlohmann::detail::lexer<J, INPUT>;                     \
  extern template class nlohmann::detail::parser<J, INPUT>;                    \
  extern template bool nlohmann::detail::parser<J, INPUT>::sax_parse_internal( \
      nlohmann::detail::json_sax_dom_parser<J>*);                              \
  extern template bool nlohmann::detail::parser<J, INPUT>::sax_parse_internal( \
      nlohmann::detail::json_sax_dom_callback_parser<J>*);
#define QUELMAR_JSON_COMPILED(J)                                           \
  extern template class nlohmann::detail::serializer<J>;                   \
  extern template class nlohmann::detail::json_sax_dom_parser<J>;          \
  extern template class nlohmann::detail::json_sax_dom_callback_parser<J>; \
  QUELMAR_JSON_COMPILED_READER(J, quelmar::json::compiled::FromPointers)   \
  QUELMAR_JSON_COMPILED_READER(J, quelmar::json::compiled::FromString)

QUELMAR_JSON_COMPILED(quelmar::json::compiled::Plain)
QUELMAR_JSON_COMPILED(quelmar::json::compiled::Ordered)

#undef QUELMAR_JSON_COMPILED
#undef QUELMAR_JSON_COMPILED_READER
