// quelmar_namespace_list_bench KUBECONFIG CALLS: loads KUBECONFIG as the session's file, then
// calls kubernetes_wrapper_get_namespace_names CALLS times through the real command table and
// prints each call's wall time in microseconds, one a line (the first call opens the
// connection).
#include <chrono>
#include <cstdio>
#include <string>

#include "kubeconfig/context_transaction.hpp"
#include "kubeconfig/kubeconfig_discovery.hpp"
#include "kubeconfig/session_discovery.hpp"
#include "kubernetes/kubeconfig_watcher.hpp"
#include "kubernetes/kubernetes.hpp"
#include "kubernetes/session.hpp"
#include "settings/settings.hpp"
#include "testing/command_harness.hpp"

using namespace quelmar;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CALLS\n", argv[0]);
    return 2;
  }
  const int calls = std::stoi(argv[1]);
  kubernetes::KubeState kube;
  settings::SettingsState settings_state;
  kubeconfig_discovery::KubeconfigDiscoveryState discovery;
  kubeconfig_watcher::WatcherSlot watcher;
  kubeconfig_discovery::SessionDiscovery session_discovery{discovery, settings_state};
  dispatcher::Registry registry;
  if (!registry.add_all(kubernetes::commands(kube, settings_state, watcher, session_discovery))) return 1;
  test_support::Harness harness(registry);
  if (!harness.invoke("kubernetes_wrapper_init").ok) return 1;
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto listed = harness.invoke("kubernetes_wrapper_get_namespace_names");
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!listed.ok) {
      std::fprintf(stderr, "listing failed: %s\n", listed.json.c_str());
      return 1;
    }
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
  }
  return 0;
}
