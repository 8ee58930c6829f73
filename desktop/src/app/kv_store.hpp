/// Small JSON documents of keys kept in files of the local data directory (settings.json,
/// exec-credential-trust.json, kubeconfig-discovery.json). Each path is opened once per
/// process and shared; saves replace the file atomically and owner-only. A file that does
/// not parse is reported and never overwritten. Blocking; any thread (short internal lock).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/error.hpp"
#include "json/nlohmann.hpp"

namespace quelmar::kv_store {

class Store {
 public:
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }

  [[nodiscard]] std::optional<nlohmann::json> get(const std::string& key) const;
  void set(const std::string& key, nlohmann::json value);
  /// Whether the key was there.
  bool remove(const std::string& key);
  /// Writes the whole document (pretty JSON, 0600) through a temporary file and a rename.
  Result<void> save() const;

  /// Reads the file again, replacing what is held (a missing file reads as empty).
  Result<void> reload();

  /// For the registry only.
  explicit Store(std::filesystem::path path) : m_path(std::move(path)) {}

 private:
  std::filesystem::path m_path;
  mutable std::mutex m_lock;
  nlohmann::json m_values = nlohmann::json::object();
};

/// The one store of `path` in this process, loaded on first use. A file that exists but is
/// not a JSON object fails here (and stays as it is on disk); a later call tries again.
Result<std::shared_ptr<Store>> open(const std::filesystem::path& path);

/// Forgets every opened store (tests only).
void reset_registry_for_tests();

}  // namespace quelmar::kv_store
