/// Recovery of damaged or outdated settings: field-by-field salvage of a stored document
/// that does not read as a whole, the secret-free copy "settings.unreadable.json", and
/// "settings-context-recovery.json", which keeps older per-context entries the current
/// reader would drop. Loading and saving the document is the settings module's. Blocking;
/// callers hold the settings store lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.hpp"
#include "json/nlohmann.hpp"

namespace quelmar::settings::recovery {

inline constexpr std::string_view unreadable_file_name = "settings.unreadable.json";
inline constexpr std::string_view context_recovery_file_name = "settings-context-recovery.json";

struct Salvaged {
  nlohmann::json object;
  /// Dropped keys, and "key[i]" for each element dropped from a list that was kept.
  std::vector<std::string> reset_fields;
};

/// Whether a whole settings document decodes (the settings module's reader).
using DocumentReads = std::function<bool(const nlohmann::json& document)>;

/// The fields of `stored` that the document reads alone, each as {key: value}. None when
/// the value is not an object.
std::optional<Salvaged> salvage_fields(const nlohmann::json& stored, const DocumentReads& reads);

/// Writes the stored value, secrets stripped, to settings.unreadable.json in `dir`.
Result<std::filesystem::path> keep_unreadable(const std::filesystem::path& dir, const nlohmann::json& stored);

/// Removes every "socksProxyPassword" and every proxy header value not marked exactly
/// `"isSecret": false`, at any depth.
void strip_secret_values(nlohmann::json& value);

/// Copies older per-context entries (no source) of the stored value into the context
/// recovery file of `dir`, without their secrets; writes only when something changed.
Result<void> preserve(const std::filesystem::path& dir, const nlohmann::json& stored);

/// The secret-free record kept of one older entry; none without a string contextName.
std::optional<nlohmann::json> recoverable_context(const nlohmann::json& entry);

void copy_fields(const nlohmann::json& source, nlohmann::json& target, std::span<const std::string_view> keys,
                 const std::function<bool(const nlohmann::json&)>& test);

/// Owner-only atomic replacement of `dir`/`file_name`, creating `dir` when missing.
Result<void> write_private(const std::filesystem::path& dir, std::string_view file_name, std::string_view bytes);

/// Two spaces per level, ": " after keys, keys in byte order, no final newline.
std::string indented(const nlohmann::json& value);

/// Deep equality in which an integer never equals a floating-point number.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace quelmar::settings::recovery
