/*
 * Prints start-up marks to standard error behind a switch read once; mark stamps the wall clock
 * and passes through mark_at.
 */
#include "log/timeline.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace quelmar::log::timeline {

bool enabled() {
  static const bool on = [] {
    const char* v = std::getenv("QUELMAR_STARTUP_TIMELINE");
    // The first character decides: "1" and "yes" turn marks on, "0" and "01" leave them off.
    return v != nullptr && *v != '\0' && *v != '0';
  }();
  return on;
}

void mark_at(double epoch_ms, std::string_view name) {
  if (!enabled()) return;
  std::fprintf(stderr, "timeline %.3f %.*s\n", epoch_ms, static_cast<int>(name.size()), name.data());
}

void mark(std::string_view name) {
  if (!enabled()) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  mark_at(static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6, name);
}

}  // namespace quelmar::log::timeline
