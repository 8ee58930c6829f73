// One discovery over the files of KUBECONFIG, as one process: reads and parses every file,
// extracts the contexts, prints their number. By default the files are parsed on the
// runtime's blocking pool, as the discovery command does; with --one-thread one after another
// on the main thread. Timed from outside by kubeconfig_discovery_bench.sh beside kubectl; with
// --micros it prints the microseconds of the discovery call alone instead of the count (the
// runtime's start and stop left out, which the application pays once).
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "kubeconfig/kubeconfig_discovery.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  namespace discovery = quelmar::kubeconfig_discovery;
  bool one_thread = false;
  bool micros = false;
  for (int i = 1; i < argc; ++i) {
    one_thread = one_thread || std::string_view(argv[i]) == "--one-thread";
    micros = micros || std::string_view(argv[i]) == "--micros";
  }
  using Clock = std::chrono::steady_clock;
  std::vector<discovery::DiscoveredContext> contexts;
  Clock::duration took{};
  if (one_thread) {
    const auto start = Clock::now();
    contexts = discovery::discover_native_and_custom({});
    took = Clock::now() - start;
  } else {
    quelmar::runtime::Runtime rt;
    rt.start();
    const auto start = Clock::now();
    auto scan = [] { return discovery::discover_native_and_custom_concurrently({}, nullptr); };
    auto done = rt.spawn(std::move(scan), boost::asio::use_future);
    contexts = done.get();
    took = Clock::now() - start;
    rt.stop();
    rt.join();
  }
  if (micros) {
    std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  } else {
    std::printf("%zu\n", contexts.size());
  }
  return contexts.empty() ? 1 : 0;
}
