/// Cluster proxies as far as this build goes: the page's per-context proxy plan
/// (ContextProxyPlan, read by its "mode" tag), the set-up report, ProxyState with its tunnel
/// set-up counter, and applying a plan during a context switch. Plans that need a local relay
/// (the SSH tunnel, the header forwarder) are answered with an error report and change
/// nothing. Coroutines on the caller's task; the counter may be moved from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/error.hpp"
#include "json/json.hpp"
#include "kubeconfig/context_transaction.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "runtime/notify.hpp"

namespace quelmar::kubernetes {
class KubeState;
}

namespace quelmar::kubernetes::proxy {

inline constexpr std::string_view log_target = "quelmar_ide_lib::kubernetes::proxy";

struct ContextProxyPlan {
  enum class Mode { deferred, none, direct_socks, http_headers, ssh_socks, invalid };
  Mode mode = Mode::none;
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

/// The tunnel set-up counter: moved by every context transaction begin and current cancel, so
/// that a tunnel set-up still running gives up.
class ProxyState final : public context_transaction::SetupCancellation {
 public:
  ProxyState() = default;
  ProxyState(const ProxyState&) = delete;
  ProxyState& operator=(const ProxyState&) = delete;

  void cancel_running_setups() override;
  [[nodiscard]] std::uint64_t setup_counter() const noexcept { return m_setup_counter.load(); }

 private:
  std::atomic<std::uint64_t> m_setup_counter{0};
  runtime::Notify m_setup_moved;
};

/// Puts the plan into force for the active context inside transaction `transaction_id`.
boost::asio::awaitable<Result<ProxySetupReport>> configure_context_proxy_core(
    ContextProxyPlan plan, KubeState& kube, ProxyState& proxies, const std::string& context_name,
    context_transaction::ContextTransactionState& transactions, std::uint64_t transaction_id);

/// The context activation's view of the plans.
class ActivationProxyPlans final : public kubeconfig_discovery::ContextProxyPlans {
 public:
  ActivationProxyPlans(KubeState& kube, ProxyState& proxies, context_transaction::ContextTransactionState& transactions)
      : m_kube(kube), m_proxies(proxies), m_transactions(transactions) {}

  [[nodiscard]] std::optional<std::string> plan_decode_error(const nlohmann::json& plan) const override;
  boost::asio::awaitable<Result<nlohmann::ordered_json>> apply_plan(const nlohmann::json& plan,
                                                                    const std::string& context_name,
                                                                    std::uint64_t transaction_id) override;

 private:
  KubeState& m_kube;
  ProxyState& m_proxies;
  context_transaction::ContextTransactionState& m_transactions;
};

}  // namespace quelmar::kubernetes::proxy

namespace quelmar::json {
template <>
struct Decoder<kubernetes::proxy::ContextProxyPlan> {
  static Decoded<kubernetes::proxy::ContextProxyPlan> decode(const Json& v);
};
}  // namespace quelmar::json
