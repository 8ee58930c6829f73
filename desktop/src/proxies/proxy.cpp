#include "proxies/proxy.hpp"

#include <array>

#include "kubernetes/kubernetes.hpp"
#include "log/log.hpp"

namespace quelmar::kubernetes::proxy {
namespace {

namespace asio = boost::asio;
using Mode = ContextProxyPlan::Mode;

constexpr std::array<std::string_view, 6> mode_names = {"deferred",     "none",     "directSocks",
                                                        "httpHeaders",  "sshSocks", "invalid"};

}  // namespace

std::string_view mode_name(Mode mode) { return mode_names[static_cast<std::size_t>(mode)]; }

std::string_view kind_label(Mode mode) {
  switch (mode) {
    case Mode::direct_socks: return "directSocks";
    case Mode::http_headers: return "httpHeaders";
    case Mode::ssh_socks: return "socks";
    default: return "none";
  }
}

ProxySetupReport proxy_report(std::string_view status, std::string_view kind, std::optional<std::string> message) {
  return ProxySetupReport{std::string(status), std::string(kind), std::move(message)};
}

nlohmann::ordered_json to_json(const ProxySetupReport& report) {
  nlohmann::ordered_json j;
  j["status"] = report.status;
  j["kind"] = report.kind;
  j["message"] = report.message ? nlohmann::ordered_json(*report.message) : nlohmann::ordered_json(nullptr);
  return j;
}

void ProxyState::cancel_running_setups() {
  m_setup_counter.fetch_add(1);
  m_setup_moved.notify_all();
}

asio::awaitable<Result<ProxySetupReport>> configure_context_proxy_core(
    ContextProxyPlan plan, KubeState& /*kube*/, ProxyState& /*proxies*/, const std::string& /*context_name*/,
    context_transaction::ContextTransactionState& transactions, std::uint64_t transaction_id) {
  if (auto current = transactions.ensure_current(transaction_id); !current) co_return fail(current.error());
  switch (plan.mode) {
    case Mode::http_headers:
    case Mode::ssh_socks: {
      // No local relay runs in this build, so none is stopped and no proxy-url was replaced.
      const std::string what = plan.mode == Mode::ssh_socks ? "SSH tunnels" : "HTTP header proxies";
      co_return proxy_report("error", kind_label(plan.mode), what + " are not available in this build");
    }
    default: break;
  }
  // Stopping both relays and restoring replaced proxy-urls: with no relay in this build there
  // is nothing to stop or restore; the transaction is still checked between the steps.
  if (auto current = transactions.ensure_current(transaction_id); !current) co_return fail(current.error());
  switch (plan.mode) {
    case Mode::deferred: co_return proxy_report("deferred", "none", std::nullopt);
    case Mode::direct_socks: co_return proxy_report("settled", "directSocks", std::nullopt);
    case Mode::invalid: co_return proxy_report("error", "none", std::move(plan.message));
    default: co_return proxy_report("settled", "none", std::nullopt);
  }
}

std::optional<std::string> ActivationProxyPlans::plan_decode_error(const nlohmann::json& plan) const {
  auto decoded = json::decode<ContextProxyPlan>(plan);
  if (decoded) return std::nullopt;
  return decoded.error().message;
}

asio::awaitable<Result<nlohmann::ordered_json>> ActivationProxyPlans::apply_plan(const nlohmann::json& plan,
                                                                                 const std::string& context_name,
                                                                                 std::uint64_t transaction_id) {
  auto decoded = json::decode<ContextProxyPlan>(plan);
  if (!decoded) co_return fail(QuelmarError::other(decoded.error().message));
  auto applied = co_await configure_context_proxy_core(std::move(*decoded), m_kube, m_proxies, context_name,
                                                       m_transactions, transaction_id);
  if (!applied) co_return fail(applied.error());
  co_return to_json(*applied);
}

}  // namespace quelmar::kubernetes::proxy

namespace quelmar::json {

using kubernetes::proxy::ContextProxyPlan;

Decoded<ContextProxyPlan> Decoder<ContextProxyPlan>::decode(const Json& v) {
  if (!v.is_object()) return fail(invalid_type_message(v, "internally tagged enum ContextProxyPlan"));
  auto mode = v.find("mode");
  if (mode == v.end()) return fail(missing_field_message("mode"));
  if (!mode->is_string()) return fail(invalid_type_message(*mode, "variant identifier"));
  const auto& text = mode->get_ref<const std::string&>();
  for (std::size_t i = 0; i < kubernetes::proxy::mode_names.size(); ++i) {
    if (text != kubernetes::proxy::mode_names[i]) continue;
    ContextProxyPlan plan;
    plan.mode = static_cast<ContextProxyPlan::Mode>(i);
    if (plan.mode == ContextProxyPlan::Mode::invalid) {
      auto r = RecordReader::open(v, "struct variant ContextProxyPlan::Invalid");
      if (!r) return tl::unexpected(r.error());
      auto message = r->required<std::string>("message");
      if (!message) return tl::unexpected(message.error());
      plan.message = std::move(*message);
    }
    return plan;
  }
  return fail(unknown_variant_message(text, kubernetes::proxy::mode_names));
}

}  // namespace quelmar::json
