/// The error of the YAML reader and writer: a message plus, for reader errors, the line and
/// column (1-based) where the problem was found. Messages never quote scalar values, so a
/// token in a broken file does not reach them; a key they name is quoted through
/// `quote_outside_text` (escaped, cut). Wording them for users is the caller's.
/// Header-only; any thread.
#pragma once

#include <string>

#include <tl/expected.hpp>

namespace quelmar::yaml {

struct Error {
  /// Reader errors end with " at line L, column C" when the position is known.
  std::string message;
  int line = 0;
  int column = 0;
};

template <class T>
using Result = tl::expected<T, Error>;

}  // namespace quelmar::yaml
