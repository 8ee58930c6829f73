/// The resource explorer's back end for tables: the kind vocabulary (references and their
/// check, categories and their order, the finished catalogue), the table pages (request
/// checks, the table-form list request, columns and rows from the server's answer), the
/// cached kind discovery, the explorer's managed state and its command table. Commands run
/// as tasks on the async runtime, each under an operation of the explorer's own control;
/// the two cancel commands run on the main thread and only raise flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/dispatcher.hpp"
#include "app/error.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "kube/client.hpp"
#include "kubernetes/cluster_operation.hpp"
#include "resource_explorer/logs.hpp"
#include "settings/settings.hpp"

namespace quelmar::kubernetes {
class KubeState;
}

namespace quelmar::resource_explorer {

inline constexpr std::string_view log_target = "quelmar_ide_lib::resource_explorer";
inline constexpr std::string_view stop_prefix = "Request ";
inline constexpr std::string_view invalid_kind_message = "Invalid resource kind";
inline constexpr std::string_view invalid_namespace_message = cluster_operation::invalid_namespace_message;
inline constexpr std::string_view invalid_token_message = "Invalid page token";
inline constexpr std::string_view page_expired_message =
    "This page expired because the list changed on the server. Go back to the first page.";
inline constexpr std::string_view table_accept = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";

inline constexpr std::size_t max_kinds = 500;
inline constexpr std::size_t kinds_cache_entries = 16;
inline constexpr auto kinds_cache_ttl = std::chrono::seconds{60};
inline constexpr std::uint32_t default_page_size = 100;
inline constexpr std::uint32_t min_page_size = 10;
inline constexpr std::uint32_t max_page_size = 500;
inline constexpr std::size_t max_continue_token_bytes = 8192;

// ---- kinds -------------------------------------------------------------------------------

struct ExplorerKindRef {
  std::string group;
  std::string version;
  std::string kind;
  std::string plural;
};

struct ExplorerKind {
  std::string group;
  std::string version;
  std::string kind;
  std::string plural;
  bool namespaced = false;
  std::string category;
  friend bool operator==(const ExplorerKind&, const ExplorerKind&) = default;
};

struct ExplorerKindList {
  std::vector<ExplorerKind> items;
  bool truncated = false;
};

/// The API client's description of a kind known only at run time.
struct ApiResource {
  std::string group;
  std::string version;
  std::string api_version;  // "v1" for the core group, else "group/version"
  std::string kind;
  std::string plural;
};

std::string_view category_for(std::string_view group, std::string_view kind);
unsigned category_rank(std::string_view category);
/// Drops events.k8s.io's Event, sorts by category rank, kind, group (stable) and caps at 500.
ExplorerKindList finalize_kinds(std::vector<ExplorerKind> kinds);
Result<void> validate_kind_ref(const ExplorerKindRef& ref);
ApiResource api_resource(const ExplorerKindRef& ref);
ExplorerKindRef builtin_kind(std::string_view group, std::string_view kind, std::string_view plural);

// ---- table pages -------------------------------------------------------------------------

struct ExplorerListRequest {
  ExplorerKindRef kind;
  std::optional<std::string> namespace_;
  std::optional<std::string> label_selector;
  std::optional<std::string> field_selector;
  std::optional<std::uint32_t> page_size;
  std::optional<std::string> continue_token;
};

struct ExplorerColumn {
  std::string name;
  std::string type;
  std::string format;
  std::string description;
  std::int64_t priority = 0;
  friend bool operator==(const ExplorerColumn&, const ExplorerColumn&) = default;
};

struct ExplorerOwnerRef {
  std::string api_version;
  std::string kind;
  std::string name;
  std::string uid;
  bool controller = false;
  friend bool operator==(const ExplorerOwnerRef&, const ExplorerOwnerRef&) = default;
};

struct ExplorerRow {
  std::string uid;
  std::string name;
  std::optional<std::string> namespace_;
  std::vector<std::string> cells;
  std::map<std::string, std::string> labels;
  std::vector<ExplorerOwnerRef> owner_references;
  std::optional<std::string> creation_timestamp;
};

struct ExplorerList {
  std::vector<ExplorerColumn> columns;
  std::vector<ExplorerRow> rows;
  std::optional<std::string> continue_token;
  std::optional<std::int64_t> remaining_item_count;
};

struct ListParams {
  std::uint32_t limit = default_page_size;
  std::optional<std::string> label_selector;
  std::optional<std::string> field_selector;
  std::optional<std::string> continue_token;
};

/// A GET of one page: the target (path and encoded query) and its Accept header.
struct TableRequest {
  std::string target;
  std::string accept;
};

Result<void> validate_namespace(std::string_view ns);
Result<void> validate_continue_token(const std::optional<std::string>& token);
/// The page size sent: 100 when none is given, else clamped to 10..500.
std::uint32_t page_limit(std::optional<std::uint32_t> page_size);
/// The list parameters of a request: empty selectors and tokens are not sent.
ListParams list_params(const ExplorerListRequest& request);
Result<TableRequest> table_request(const ApiResource& resource, const std::optional<std::string>& ns,
                                   const ListParams& params);
Result<ExplorerList> parse_list_page(const nlohmann::json& page);
/// The same page read from the answer's text without building its tree; nullopt when the text
/// is not JSON.
std::optional<Result<ExplorerList>> parse_list_page_text(std::string_view text);
std::string cell_to_string(const nlohmann::json& value);
/// One entry per element of metadata.ownerReferences, texts empty and controller false when absent.
std::vector<ExplorerOwnerRef> owner_refs_from_metadata(const nlohmann::json& metadata);
ExplorerRow row_from_metadata(const nlohmann::json& metadata, std::vector<std::string> cells, std::string name_cell);
ExplorerRow table_row(const nlohmann::json& element, std::optional<std::size_t> name_column);
ExplorerRow list_row(const nlohmann::json& element);

nlohmann::ordered_json to_json(const ExplorerKind& kind);
nlohmann::ordered_json to_json(const ExplorerKindList& list);
nlohmann::ordered_json to_json(const ExplorerColumn& column);
nlohmann::ordered_json to_json(const ExplorerRow& row);
nlohmann::ordered_json to_json(const ExplorerList& list);
nlohmann::ordered_json to_json_columns(const std::vector<ExplorerColumn>& columns);
/// The command's answer: the text `to_json(list)` dumps to, written without building it.
std::string to_json_text(const ExplorerList& list);

// ---- state, cluster calls and commands ---------------------------------------------------

struct CachedKinds {
  std::vector<ExplorerKind> items;
  bool truncated = false;
  std::chrono::steady_clock::time_point stored_at;
};

struct ResourceExplorerState {
  cluster_operation::RbacOperationControl control;
  std::mutex kinds_cache_mutex;
  std::unordered_map<std::string, CachedKinds> kinds_cache;  // guarded by kinds_cache_mutex
  logs::LogStreamRegistry log_streams;
};

/// The explorer's text for a failed cluster call: "forbidden"-coded for HTTP 403.
QuelmarError cluster_error(const kube::ClientError& error);

/// One cluster call run under the operation: a stop as "Request " and its reason, "forbidden"
/// for HTTP 403, else the error chain.
template <class T>
Result<T> settle(tl::expected<kube::KubeCallResult<T>, cluster_operation::RbacStopReason> raced) {
  if (!raced) return fail(cluster_operation::stop_error(stop_prefix, raced.error()));
  if (!*raced) return fail(cluster_error(raced->error()));
  return std::move(**raced);
}

/// What every explorer command takes beside its request: the context and kubeconfig it is
/// pinned to (none: the active one) and the page's request id.
struct CallArguments {
  std::optional<std::string> context;
  std::optional<settings::KubeconfigSourceRef> source;
  std::string request_id;
};
/// "context", the source and "requestId", in that order, with the dispatcher's texts.
Result<CallArguments> call_arguments(const dispatcher::Invocation& inv);

boost::asio::awaitable<Result<std::shared_ptr<kube::Client>>> operation_client(
    kubernetes::KubeState& kube, const cluster_operation::RbacOperation& operation,
    const std::optional<std::string>& context, const std::optional<settings::KubeconfigSourceRef>& source);

/// A command's request once registered on the explorer's control: the registration (released
/// when this goes, on every path), the operation its steps run under and the cluster client
/// obtained under that operation. Keep it alive while the steps run.
struct OpenedRequest {
  cluster_operation::Begun begun;
  std::shared_ptr<kube::Client> client;
  [[nodiscard]] const cluster_operation::RbacOperation& operation() const noexcept { return begun.operation; }
};

/// Registers `request_id` (stopping on a context change when no context is named) and obtains
/// the client for `context` and `source` under it.
boost::asio::awaitable<Result<OpenedRequest>> open_request(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                           const std::optional<std::string>& context,
                                                           const std::optional<settings::KubeconfigSourceRef>& source,
                                                           const std::string& request_id);

/// The kinds cache key: the kubeconfig the client comes from (its type and path), the
/// context (or "<active>") and the change counter.
boost::asio::awaitable<Result<std::string>> kinds_cache_key(kubernetes::KubeState& kube,
                                                            const std::optional<std::string>& context,
                                                            const std::optional<settings::KubeconfigSourceRef>& source);

boost::asio::awaitable<Result<ExplorerKindList>> discover_kinds_cached(
    kube::Client& client, const cluster_operation::RbacOperation& operation, kubernetes::KubeState& kube,
    ResourceExplorerState& explorer, const std::optional<std::string>& context,
    const std::optional<settings::KubeconfigSourceRef>& source);

/// One page of `resource_explorer_list`: the request's checks, registration, the client and
/// the table-form list under the operation.
boost::asio::awaitable<Result<ExplorerList>> list_page(kubernetes::KubeState& kube, ResourceExplorerState& explorer,
                                                       const ExplorerListRequest& request,
                                                       const std::optional<std::string>& context,
                                                       const std::optional<settings::KubeconfigSourceRef>& source,
                                                       const std::string& request_id);

/// `resource_explorer_list_kinds`, `resource_explorer_list`, `cancel_resource_explorer_operation`
/// and `cancel_pod_log_stream`.
std::vector<dispatcher::CommandDesc> commands(kubernetes::KubeState& kube, ResourceExplorerState& explorer);

}  // namespace quelmar::resource_explorer

namespace quelmar::json {
template <>
struct Decoder<resource_explorer::ExplorerKindRef> {
  static Decoded<resource_explorer::ExplorerKindRef> decode(const Json& v);
};
template <>
struct Decoder<resource_explorer::ExplorerListRequest> {
  static Decoded<resource_explorer::ExplorerListRequest> decode(const Json& v);
};
template <>
struct Decoder<resource_explorer::ExplorerColumn> {
  static Decoded<resource_explorer::ExplorerColumn> decode(const Json& v);
};
}  // namespace quelmar::json
