/// The catalogue of every command the front end can invoke: its name and whether it runs
/// synchronously on the main thread or as a task on the async runtime. Subsystems bind
/// their handlers to these names; the permission sets are checked against it. Constant data.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace quelmar::commands {

enum class Mode { sync, async };

struct CatalogueEntry {
  std::string_view name;
  Mode mode;
};

std::span<const CatalogueEntry> catalogue();
std::optional<Mode> mode_of(std::string_view name);

}  // namespace quelmar::commands
