// One discovery over the files of KUBECONFIG, as one process: reads and parses every file,
// extracts the contexts, prints their number. Timed from outside by
// kubeconfig_discovery_bench.sh beside kubectl.
#include <cstdio>

#include "kubeconfig/kubeconfig_discovery.hpp"

int main() {
  const auto contexts = quelmar::kubeconfig_discovery::discover_native_and_custom({});
  std::printf("%zu\n", contexts.size());
  return contexts.empty() ? 1 : 0;
}
