// One discovery over the files of KUBECONFIG, as one process: reads and parses every file,
// extracts the contexts, prints their number. By default the files are parsed on the
// runtime's blocking pool, as the discovery command does; with --one-thread one after another
// on the main thread. Timed from outside by kubeconfig_discovery_bench.sh beside kubectl.
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <string_view>

#include "kubeconfig/kubeconfig_discovery.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  namespace discovery = quelmar::kubeconfig_discovery;
  const bool one_thread = argc > 1 && std::string_view(argv[1]) == "--one-thread";
  std::vector<discovery::DiscoveredContext> contexts;
  if (one_thread) {
    contexts = discovery::discover_native_and_custom({});
  } else {
    quelmar::runtime::Runtime rt;
    rt.start();
    auto scan = [] { return discovery::discover_native_and_custom_concurrently({}, nullptr); };
    auto done = rt.spawn(std::move(scan), boost::asio::use_future);
    contexts = done.get();
    rt.stop();
    rt.join();
  }
  std::printf("%zu\n", contexts.size());
  return contexts.empty() ? 1 : 0;
}
