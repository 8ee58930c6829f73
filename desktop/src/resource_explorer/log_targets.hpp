/// Which pods and containers of a selected object have logs: a Pod itself, or the pods that a
/// workload owns (a Deployment through its ReplicaSets, a CronJob through its latest Job),
/// found by label selector and kept by owner uid, in bounded paged listings; and the log
/// request record, its check, the coded log errors, the snapshot of a log's last lines and
/// the followed log with its end reason.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "json/nlohmann.hpp"
#include "resource_explorer/objects.hpp"
#include "resource_explorer/resource_explorer.hpp"

namespace quelmar::resource_explorer::logs {

inline constexpr std::uint32_t owned_page_limit = 500;
inline constexpr std::size_t owned_max_pages = 20;
inline constexpr std::string_view namespace_required_message = "A namespace is required to read logs.";

struct LogContainer {
  std::string name;
  bool init = false;
  std::string state;
  std::optional<std::string> reason;
  std::int32_t restart_count = 0;
  bool has_previous = false;
};

struct LogPod {
  std::string name;
  std::string namespace_;
  std::string phase;
  bool ready = false;
  std::int32_t restarts = 0;
  std::vector<LogContainer> containers;
  std::optional<std::string> default_container;
};

struct LogTargets {
  std::vector<LogPod> pods;
  bool truncated = false;
};

struct OwnedList {
  std::vector<nlohmann::json> items;
  bool truncated = false;
};

bool supports_logs(std::string_view group, std::string_view kind);
/// The objects of `kind` in `ns` that name one of `owners` (by uid) among their owner
/// references, asked with `selector` when there is one, in pages of 500; truncated when 20
/// pages did not reach the end of the list. With `metadata_only` each item is {"metadata": ...}.
boost::asio::awaitable<Result<OwnedList>> list_owned(kube::Client& client,
                                                     const cluster_operation::RbacOperation& operation,
                                                     const ExplorerKindRef& kind, const std::string& ns,
                                                     const std::optional<std::string>& selector,
                                                     const std::set<std::string>& owners, bool metadata_only);
std::optional<std::string> pod_selector(const nlohmann::json& object, const ExplorerKindRef& kind);
std::set<std::string> uids_of(const std::vector<nlohmann::json>& objects);
const nlohmann::json* latest_job(const std::vector<nlohmann::json>& jobs);
LogContainer log_container_from(std::string name, bool init, const nlohmann::json* status);
LogPod log_pod_from(const nlohmann::json& pod);

nlohmann::ordered_json to_json(const LogTargets& targets);

// ---- log requests and snapshots ----------------------------------------------------------

inline constexpr std::uint32_t max_tail_lines = 100000;
/// A snapshot body larger than this is refused rather than held in memory.
inline constexpr std::size_t max_snapshot_bytes = std::size_t{64} << 20;
inline constexpr std::string_view invalid_tail_lines_message = "Invalid number of log lines";

struct PodLogRequest {
  std::string namespace_;
  std::string pod;
  std::optional<std::string> container;
  bool previous = false;
  std::uint32_t tail_lines = 0;
};

struct PodLogSnapshot {
  std::vector<std::string> lines;
  bool truncated = false;
};

Result<void> validate_pod_log_request(const PodLogRequest& request);
/// "containerNotStarted" and "noPreviousRun" for the server's 400 texts, "forbidden" for 403.
QuelmarError log_error(const kube::ClientError& error);
/// Cut at LF, one CR before a cut LF dropped, no empty last line.
std::vector<std::string> split_log_lines(std::string_view text);
/// The log query: container when given, previous only when true, tailLines, timestamps.
kube::Query log_query(const PodLogRequest& request, bool follow);
nlohmann::ordered_json to_json(const PodLogSnapshot& snapshot);

/// Why a followed log ended on a failure or a cancel: "cancelled", "pod deleted" for 404,
/// else the message of the log error (no code).
std::string end_reason(const kube::ClientError* failure, bool cancelled);
/// Why a followed log's body ended, from the pod read afterwards: "pod deleted",
/// "container exited" or "stream closed".
std::string eof_reason(const nlohmann::json* pod, const std::optional<std::string>& container, bool lookup_failed);

boost::asio::awaitable<Result<PodLogSnapshot>> pod_log_snapshot(
    kubernetes::KubeState& kube, ResourceExplorerState& explorer, const PodLogRequest& request,
    const std::optional<std::string>& context, const std::optional<settings::KubeconfigSourceRef>& source,
    const std::string& request_id);

/// The time allowed for reading the pod once a followed log's body has ended.
inline constexpr auto pod_lookup_timeout = std::chrono::seconds{3};

/// Follows the log over a fresh client without read time-out until the body ends, the stream
/// is cancelled or a lines event cannot be sent, and answers why it ended. Every wait gives
/// way to the cancel flag. Failures become the reason; nothing else fails.
boost::asio::awaitable<std::string> follow_reason(kubernetes::KubeState& kube, const PodLogRequest& request,
                                                  const std::optional<std::string>& context,
                                                  const std::optional<settings::KubeconfigSourceRef>& source,
                                                  runtime::StopToken cancel, dispatcher::Channel& channel);

boost::asio::awaitable<Result<LogTargets>> log_targets(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                       const ExplorerObjectRequest& request,
                                                       const std::optional<std::string>& context,
                                                       const std::optional<settings::KubeconfigSourceRef>& source,
                                                       const std::string& request_id);

/// `resource_explorer_log_targets`, `resource_explorer_pod_logs` and
/// `resource_explorer_follow_pod_logs`.
std::vector<dispatcher::CommandDesc> pod_log_commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer);

}  // namespace quelmar::resource_explorer::logs

namespace quelmar::json {
template <>
struct Decoder<resource_explorer::logs::PodLogRequest> {
  static Decoded<resource_explorer::logs::PodLogRequest> decode(const Json& v);
};
}  // namespace quelmar::json
