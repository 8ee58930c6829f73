// quelmar_matrix_bench: the wall time of one whole permission matrix, beside the floor its
// own pacing allows.
//   quelmar_matrix_bench KUBECONFIG REVIEW_LATENCY_MS SUBJECT_KIND SUBJECT_NAME [SUBJECT_NAMESPACE]
// Loads the kubeconfig into a session, starts a matrix for the subject in namespace
// "default", and calls the batch command until nothing is pending, as the page does. The
// floor: starts at least 10 ms apart and at most 32 reviews in flight, each answered after
// the server's latency.
// Exactly: check i starts at max(i x 10 ms, the start of check i - 32 + latency), and the
// matrix ends one latency after its last start. Prints one line of figures; exits 1 on any
// failure.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kubernetes/kubernetes.hpp"
#include "rbac/matrix.hpp"
#include "rbac/rbac.hpp"
#include "testing/command_harness.hpp"

namespace rbac = quelmar::rbac;
using Json = nlohmann::json;

int main(int argc, char** argv) {
  if (argc < 5 || argc > 6) {
    std::cerr
        << "usage: quelmar_matrix_bench KUBECONFIG REVIEW_LATENCY_MS SUBJECT_KIND SUBJECT_NAME [SUBJECT_NAMESPACE]\n";
    return 2;
  }
  const std::string config = argv[1];
  const std::chrono::milliseconds latency{std::stol(argv[2])};
  quelmar::dispatcher::Registry registry;
  quelmar::kubernetes::KubeState* kube_ptr = nullptr;
  // Declared before the states so that it is destroyed after them: the cached client's
  // sockets close while the harness's runtime still exists.
  std::optional<quelmar::test_support::Harness> harness_slot;
  struct States {
    quelmar::kubernetes::KubeState kube;
    rbac::RbacState rbac;
  };
  auto states = std::make_unique<States>();
  kube_ptr = &states->kube;
  if (!registry.add_all(rbac::matrix::matrix_commands(states->kube, states->rbac))) return 1;
  harness_slot.emplace(registry, 2);
  quelmar::test_support::Harness& harness = *harness_slot;
  auto entry = quelmar::kubernetes::load_entry_from_path(config, std::nullopt);
  if (!entry) {
    std::cerr << entry.error().message() << "\n";
    return 1;
  }
  (*kube_ptr->entries.try_lock())->insert_or_assign(config, std::move(*entry));
  **kube_ptr->active_path.try_lock() = config;

  Json request = {
      {"subjectKind", argv[3]}, {"subjectName", argv[4]}, {"targetNamespace", "default"}, {"requestId", "bench-start"}};
  if (argc == 6) request["subjectNamespace"] = argv[5];
  const auto start_began = std::chrono::steady_clock::now();
  auto started = harness.invoke("kubernetes_rbac_matrix_start", Json{{"request", request}}.dump());
  if (!started.ok) {
    std::cerr << "start: " << started.json << "\n";
    return 1;
  }
  const auto start_took = std::chrono::steady_clock::now() - start_began;
  const Json start = Json::parse(started.json);
  const std::size_t cells = start["totalCells"];

  const auto began = std::chrono::steady_clock::now();
  int calls = 0;
  Json last;
  for (;; ++calls) {
    auto answer = harness.invoke("kubernetes_rbac_matrix_next",
                                 Json{{"sessionId", start["sessionId"]},
                                      {"requestId", "bench-" + std::to_string(calls)},
                                      {"onProgress", quelmar::test_support::Harness::channel_value(calls + 1)}}
                                     .dump());
    if (!answer.ok) {
      std::cerr << "next: " << answer.json << "\n";
      return 1;
    }
    last = Json::parse(answer.json);
    if (!last["stopReason"].is_null()) {
      std::cerr << "a batch stopped: " << last["stopReason"] << "\n";
      return 1;
    }
    if (!last["hasPending"].get<bool>()) {
      ++calls;
      break;
    }
  }
  const auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  std::vector<double> starts(cells, 0.0);
  const double l = static_cast<double>(latency.count());
  for (std::size_t i = 0; i < cells; ++i) {
    starts[i] = static_cast<double>(i) * 10.0;
    if (i >= 32) starts[i] = std::max(starts[i], starts[i - 32] + l);
  }
  const double floor = (cells > 0 ? starts.back() : 0.0) + l;
  std::printf("subject=%s/%s cells=%zu batches=%d start_ms=%.1f matrix_ms=%.1f floor_ms=%.1f ratio=%.3f\n", argv[3],
              argv[4], cells, calls, std::chrono::duration<double, std::milli>(start_took).count(), took, floor,
              took / floor);
  return 0;
}
