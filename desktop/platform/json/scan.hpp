/// A fast read-only pass over one JSON text: the events of a SAX reader, with keys and strings
/// handed over as views (into the text, or into a scratch buffer where the string held
/// escapes), and nothing built. It accepts exactly what nlohmann's strict parser accepts
/// (a leading UTF-8 byte-order mark skipped, strings checked as UTF-8, lone surrogates and
/// numbers out of a double's range refused), at a small part of its cost: for large answers
/// of which a few fields are read. Runs on the caller's thread and keeps no state.
#pragma once

#include <string_view>

namespace quelmar::json {

class ScanHandler {
 public:
  virtual ~ScanHandler() = default;
  // Each returns false to stop the pass, which then fails.
  virtual bool start_object() = 0;
  /// The view lives until the handler returns.
  virtual bool key(std::string_view key) = 0;
  virtual bool end_object() = 0;
  virtual bool start_array() = 0;
  virtual bool end_array() = 0;
  /// The view lives until the handler returns.
  virtual bool string(std::string_view value) = 0;
  /// null, true, false or a number.
  virtual bool scalar() = 0;
};

/// False when `text` is not one JSON value (trailing text included) or the handler stopped.
bool scan(std::string_view text, ScanHandler& handler);

}  // namespace quelmar::json
