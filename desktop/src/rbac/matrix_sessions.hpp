/// The permission matrix's sessions: the start request and its check, the source stamp a
/// session remembers, one check per resource and verb with its cell, the snapshot every batch
/// answers with, and the store (at most 16 sessions, idle ones dropped after 600 s). Blocking
/// mutexes held for short sections only: the store's, then one session's, never the reverse.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/error.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "kube/client.hpp"
#include "rbac/api_resource.hpp"
#include "runtime/stop.hpp"
#include "settings/settings.hpp"

namespace quelmar::rbac {

/// The answer for one check.
struct AccessCell {
  bool allowed = false;
  bool denied = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  friend bool operator==(const AccessCell&, const AccessCell&) = default;
};
nlohmann::ordered_json to_json(const AccessCell& cell);

namespace matrix {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t session_limit = 16;
inline constexpr auto idle_limit = std::chrono::seconds{600};

inline constexpr std::string_view expired_message = "Permission matrix expired. Refresh to start again.";
inline constexpr std::string_view too_many_sessions_message =
    "Too many open permission matrices. Close a matrix and refresh.";
inline constexpr std::string_view closed_message = "Permission matrix was closed. Refresh to start again.";
inline constexpr std::string_view config_changed_message =
    "Cluster configuration changed. Refresh the permission matrix.";

struct MatrixRequest {
  std::string subject_kind;  // "ServiceAccount", "User", "Group" or "Self"
  std::string subject_name;
  std::optional<std::string> subject_namespace;
  std::optional<std::string> target_namespace;
  std::optional<std::string> context;
  std::optional<settings::KubeconfigSourceRef> kubeconfig_source;
  std::string request_id;

  Result<void> validate() const;
};

/// What a session remembers of the configuration it started against: a digest only.
struct SourceStamp {
  std::optional<std::uint64_t> generation;  // the change counter, when no context is named
  std::array<unsigned char, 32> digest{};
  friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

struct Check {
  std::string verb;
  std::optional<AccessCell> result;
  std::size_t resource_index = 0;
};

struct MatrixCell {
  std::size_t resource_index = 0;
  std::string verb;
  AccessCell result;
};

struct MatrixBatch {
  std::vector<MatrixCell> cells;
  std::size_t error_cells = 0;
  bool has_pending = false;
  std::optional<std::string> stop_reason;
  bool requires_refresh = false;

  static MatrixBatch invalid(std::string message);
};
nlohmann::ordered_json to_json(const MatrixBatch& batch);

struct MatrixSession {
  std::shared_ptr<kube::Client> client;
  SourceStamp stamp;
  MatrixRequest request;
  std::vector<Check> checks;  // matrix order; never changes length or order
  std::optional<std::string> active_batch;
  /// The running batch's own cancel, set with `active_batch`.
  std::optional<runtime::StopSource> active_cancel;
  Clock::time_point last_used;
  std::shared_ptr<const std::vector<ApiResourceSummary>> resources;
  bool closed = false;
  bool self_seeded = false;

  /// One check per resource and supported verb, resources in catalogue order.
  static MatrixSession create(MatrixRequest request, std::shared_ptr<kube::Client> client, SourceStamp stamp,
                              std::vector<ApiResourceSummary> resources, Clock::time_point now);
  [[nodiscard]] MatrixBatch snapshot(std::optional<std::string> stop_reason) const;
  /// The first `limit` checks without a result, with their indexes.
  [[nodiscard]] std::vector<std::pair<std::size_t, Check>> pending_batch(std::size_t limit) const;
};

/// A session as the store and a running batch share it.
struct SharedSession {
  explicit SharedSession(MatrixSession s) : session(std::move(s)) {}
  std::mutex mutex;
  MatrixSession session;  // guarded by mutex
};

class MatrixSessions {
 public:
  /// Refuses with the expired text for an id it does not hold.
  Result<std::shared_ptr<SharedSession>> get(const std::string& id);
  /// Stores the session under a new id, unless 16 are held after pruning.
  Result<std::string> insert(MatrixSession session);
  /// Removes without pruning; null when the id is not held.
  std::shared_ptr<SharedSession> remove(const std::string& id);
  [[nodiscard]] std::size_t size() const;

  /// The store's monotonic clock; tests move it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  void prune_locked();
  mutable std::mutex m_mutex;
  std::unordered_map<std::string, std::shared_ptr<SharedSession>> m_sessions;  // guarded by m_mutex
};

}  // namespace matrix
}  // namespace quelmar::rbac

namespace quelmar::json {
template <>
struct Decoder<rbac::matrix::MatrixRequest> {
  static Decoded<rbac::matrix::MatrixRequest> decode(const Json& v);
};
}  // namespace quelmar::json
