/// The start-up timeline: named moments of a launch, for finding where the time to the first
/// window goes. Off unless QUELMAR_STARTUP_TIMELINE is set in the environment; then each mark
/// is written at once to standard error as "timeline <wall-clock ms since the epoch> <name>",
/// so the launch benchmark can set them beside its own clock. Callable from any thread.
#pragma once

#include <string_view>

namespace quelmar::log::timeline {

/// Whether marks are written; read from the environment once.
bool enabled();
/// Writes one mark stamped now. `name` is the program's own text: one line, no controls.
void mark(std::string_view name);
/// Writes one mark with a stamp taken elsewhere (wall-clock ms since the epoch).
void mark_at(double epoch_ms, std::string_view name);

}  // namespace quelmar::log::timeline
