/// Cluster proxies for the active context: the page's per-context proxy plan and the set-up
/// report, applying a plan inside a context transaction (stopping the relays the plan does not
/// want and putting back the proxy-urls the system replaced), pointing a cluster's proxy-url
/// at the running SOCKS5 relay and back, and the flush that follows every such change
/// (snapshot, change counter, client). Coroutines on the calling command's task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/error.hpp"
#include "base/secret_string.hpp"
#include "json/json.hpp"
#include "json/nlohmann.hpp"
#include "kubeconfig/context_transaction.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubernetes/kubernetes.hpp"
#include "proxies/http_header_proxy.hpp"
#include "proxies/socks_proxy.hpp"

namespace quelmar::dispatcher {
struct CommandDesc;
}
namespace quelmar::kubernetes::proxy {

inline constexpr std::string_view log_target = "quelmar_ide_lib::kubernetes::proxy";
inline constexpr std::string_view no_relay_message = "Cannot rewrite the kubeconfig because no SOCKS proxy is running";
inline constexpr std::string_view no_current_context_message = "The active kubeconfig has no current context";

using http_header_proxy::ProxyHeaderInput;

struct HttpHeadersPlan {
  std::vector<ProxyHeaderInput> headers;
  bool enable_wsl_listener = false;
  std::optional<std::string> expected_upstream;
};

struct SshSocksPlan {
  std::uint16_t local_port = 0;
  std::string ssh_host;
  std::uint16_t ssh_port = 0;
  std::string ssh_username;
  std::optional<SecretString> ssh_password;
  std::optional<std::string> ssh_private_key_path;
  bool enable_wsl_listener = false;
  bool use_proxy_dns = false;
};

struct ContextProxyPlan {
  enum class Mode { deferred, none, direct_socks, http_headers, ssh_socks, invalid };
  Mode mode = Mode::none;
  HttpHeadersPlan http_headers;  // http_headers only
  SshSocksPlan ssh_socks;        // ssh_socks only
  /// invalid: why the page could not build a usable plan.
  std::string message;
};

/// The mode's name on the wire ("directSocks"), and the report kind of its failures.
std::string_view mode_name(ContextProxyPlan::Mode mode);
std::string_view kind_label(ContextProxyPlan::Mode mode);

struct ProxySetupReport {
  std::string status;  // "settled", "deferred" or "error"
  std::string kind;    // "none", "directSocks", "httpHeaders" or "socks"
  std::optional<std::string> message;
};

ProxySetupReport proxy_report(std::string_view status, std::string_view kind, std::optional<std::string> message);
/// {"status","kind","message"}; the message is null when there is none.
nlohmann::ordered_json to_json(const ProxySetupReport& report);

/// Overwrites the secret texts of a plan's JSON form (the SSH password, the header values) with
/// zero bytes once the plan has been decoded from it.
void wipe_plan_secrets(nlohmann::json& plan) noexcept;

/// A transaction guarding an operation: the state and the operation's id.
struct Transaction {
  context_transaction::ContextTransactionState& state;
  std::uint64_t id;
};

/// What the proxy operations reach. Without a relay core, "sshSocks" plans are answered as
/// not available and change nothing; without the header forwarder's state, "httpHeaders"
/// plans likewise.
struct ProxyServices {
  KubeState& kube;
  socks_proxy::ProxyState& proxies;
  const kubeconfig_watcher::WatcherSlot& watcher;
  std::shared_ptr<socks_proxy::RelayCore> relay_core;
  http_header_proxy::HttpHeaderProxyState* header_proxies = nullptr;
};

/// "socks5://quelmar:{token}@127.0.0.1:{port}".
std::string socks_relay_url(const socks_proxy::SocksProxy& relay);

/// Points context `context_name`'s cluster at `relay_url` when its proxy-url is "socks5://";
/// the cluster's name and the replaced proxy-url, or nothing when nothing changed.
Result<std::optional<std::pair<std::string, std::string>>> point_context_at_relay(kube::Kubeconfig& config,
                                                                                  const std::string& context_name,
                                                                                  const std::string& relay_url);

boost::asio::awaitable<Result<void>> rewrite_socks_proxy_host_core(const std::optional<std::string>& context_name,
                                                                   std::optional<Transaction> transaction,
                                                                   ProxyServices services);
/// Snapshot (a failure is only a warning), change counter, and the entry's client.
boost::asio::awaitable<Result<void>> flush_proxy_url_change(std::optional<Transaction> transaction,
                                                            const std::string& path, ProxyServices services);
/// Puts back the saved proxy-urls of `path` in memory and forgets them; whether any was put back.
boost::asio::awaitable<Result<bool>> restore_original_proxy_urls_in_memory(KubeState& kube, const std::string& path);
boost::asio::awaitable<Result<void>> restore_proxy_urls_core(std::optional<Transaction> transaction,
                                                             ProxyServices services);
boost::asio::awaitable<Result<void>> stop_both_local_proxies(Transaction transaction, ProxyServices services);

/// Succeeds only when `recorded` has the same origin ("http://host:port", host in lower case)
/// as `current_proxy_url`: the headers go only to the proxy they were confirmed for.
Result<void> require_pinned_upstream(const std::string& context_name, const std::optional<std::string>& recorded,
                                     std::string_view current_proxy_url);

/// Starts the header forwarder for `context_name`'s cluster (its proxy-url upstream, its
/// server the only target) and points the cluster's proxy-url at it in memory, saving the
/// replaced one. The caller flushes.
boost::asio::awaitable<Result<void>> apply_proxy_headers_core(std::vector<ProxyHeaderInput> headers,
                                                              std::optional<Transaction> transaction, KubeState& kube,
                                                              const std::string& path, const std::string& context_name,
                                                              const std::optional<std::string>& expected_upstream,
                                                              http_header_proxy::HttpHeaderProxyState& header_proxies);

/// Puts the plan into force for the active context inside the transaction.
boost::asio::awaitable<Result<ProxySetupReport>> configure_context_proxy_core(ContextProxyPlan plan,
                                                                              ProxyServices services,
                                                                              const std::string& context_name,
                                                                              Transaction transaction);

/// The context activation's view of the plans.
class ActivationProxyPlans final : public kubeconfig_discovery::ContextProxyPlans {
 public:
  ActivationProxyPlans(ProxyServices services, context_transaction::ContextTransactionState& transactions)
      : m_services(std::move(services)), m_transactions(transactions) {}

  [[nodiscard]] std::optional<std::string> plan_decode_error(const nlohmann::json& plan) const override;
  boost::asio::awaitable<Result<nlohmann::ordered_json>> apply_plan(const nlohmann::json& plan,
                                                                    const std::string& context_name,
                                                                    std::uint64_t transaction_id) override;

 private:
  ProxyServices m_services;
  context_transaction::ContextTransactionState& m_transactions;
};

/// configure_context_proxy, kubernetes_wrapper_rewrite_socks_proxy_host and
/// kubernetes_wrapper_restore_proxy_urls.
std::vector<dispatcher::CommandDesc> commands(ProxyServices services,
                                              context_transaction::ContextTransactionState& transactions);

}  // namespace quelmar::kubernetes::proxy

namespace quelmar::json {
template <>
struct Decoder<kubernetes::proxy::ProxyHeaderInput> {
  static Decoded<kubernetes::proxy::ProxyHeaderInput> decode(const Json& v);
};
template <>
struct Decoder<kubernetes::proxy::ContextProxyPlan> {
  static Decoded<kubernetes::proxy::ContextProxyPlan> decode(const Json& v);
};
}  // namespace quelmar::json
