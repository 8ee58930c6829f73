// One context switch per process: loads kubeconfig A (the first argument) as the session's
// active file, then times, from begin_context_transaction to the new context's namespaces
// listed, a switch to context NAME of kubeconfig B (the second and third arguments) through
// the real command table. Prints the switch's wall time in microseconds on stdout.
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "kubeconfig/context_transaction.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubeconfig/session_discovery.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session.hpp"
#include "proxies/proxy.hpp"
#include "settings/settings.hpp"
#include "testing/command_harness.hpp"

using namespace quelmar;
using Json = nlohmann::json;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s KUBECONFIG_A KUBECONFIG_B CONTEXT\n", argv[0]);
    return 2;
  }
  const std::string second = argv[2];
  const std::string context = argv[3];

  kubernetes::KubeState kube;
  context_transaction::ContextTransactionState transactions;
  socks_proxy::ProxyState proxies;
  settings::SettingsState settings_state;
  kubeconfig_discovery::KubeconfigDiscoveryState discovery;
  kubeconfig_watcher::WatcherSlot watcher;
  kubeconfig_discovery::SessionDiscovery session_discovery{discovery, settings_state};
  kubernetes::proxy::ActivationProxyPlans plans{{kube, proxies, watcher, nullptr}, transactions};
  dispatcher::Registry registry;
  if (!registry.add_all(kubernetes::commands(kube, settings_state, watcher, session_discovery)) ||
      !registry.add_all(context_transaction::commands(transactions, kube, proxies)) ||
      !registry.add_all(
          kubeconfig_discovery::activation_commands(discovery, kube, settings_state, watcher, transactions, plans))) {
    return 1;
  }
  test_support::Harness harness(registry);
  if (!harness.invoke("kubernetes_wrapper_init").ok) return 1;

  const Json activation = {{"source", {{"type", "native"}, {"path", second}}},
                           {"contextName", context},
                           {"transactionId", 1},
                           {"proxyPlan", {{"mode", "none"}}}};
  const auto start = std::chrono::steady_clock::now();
  auto begun = harness.invoke("begin_context_transaction", R"({"transactionId":1})");
  auto switched = harness.invoke("set_active_discovered_context", activation.dump());
  auto listed = harness.invoke("kubernetes_wrapper_get_namespace_names");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!begun.ok || !switched.ok || !listed.ok) {
    std::fprintf(stderr, "switch failed: %s %s %s\n", begun.json.c_str(), switched.json.c_str(), listed.json.c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
  return 0;
}
