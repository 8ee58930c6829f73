// The one copy of nlohmann's reader and writer that nlohmann.hpp declares.
#include "json/nlohmann.hpp"

// Explicitly instantiating a class does not instantiate its member templates, so both
// sax_parse_internal overloads, one per DOM builder, are named on their own. Each line needs its
// extern counterpart in the header, and the reverse.
#define QUELMAR_JSON_READER(J, INPUT)                                                                              \
  template class nlohmann::detail::lexer<J, INPUT>;                                                                \
  template class nlohmann::detail::parser<J, INPUT>;                                                               \
  template bool nlohmann::detail::parser<J, INPUT>::sax_parse_internal(nlohmann::detail::json_sax_dom_parser<J>*); \
  template bool nlohmann::detail::parser<J, INPUT>::sax_parse_internal(                                            \
      nlohmann::detail::json_sax_dom_callback_parser<J>*);
// The serialiser and both builders do not depend on the input adapter, so they appear once per J,
// outside the reader macro.
#define QUELMAR_JSON(J)                                             \
  template class nlohmann::detail::serializer<J>;                   \
  template class nlohmann::detail::json_sax_dom_parser<J>;          \
  template class nlohmann::detail::json_sax_dom_callback_parser<J>; \
  QUELMAR_JSON_READER(J, quelmar::json::compiled::FromPointers)     \
  QUELMAR_JSON_READER(J, quelmar::json::compiled::FromString)

// An explicit instantiation has to stand in a namespace that encloses the template, hence global
// scope here.
QUELMAR_JSON(quelmar::json::compiled::Plain)
QUELMAR_JSON(quelmar::json::compiled::Ordered)
