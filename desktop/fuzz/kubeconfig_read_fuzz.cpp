// links: quelmar_platform_kube quelmar_platform_yaml
//
// The kubeconfig reader on any bytes: every input ends in a kubeconfig or an error, within
// the fuzzer's time and memory limits. A kubeconfig that was read is written again by our
// emitter; what it writes must read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kube/kubeconfig.hpp"
#include "yaml/emit.hpp"
#include "yaml/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto docs = quelmar::yaml::parse_all(text)) {
    for (const auto& doc : *docs) {
      // the emitter may refuse a tree (invalid UTF-8, an over-long key), never misreport it
      if (auto written = quelmar::yaml::emit(doc)) {
        auto back = quelmar::yaml::parse(*written);
        if (!back || !quelmar::yaml::same_tree(*back, doc)) std::abort();
      }
    }
  }

  auto config = quelmar::kube::parse_kubeconfig(text, "/nonexistent/fuzz", "fuzz");
  if (config) {
    if (auto written = quelmar::kube::write_kubeconfig(*config)) {
      if (!quelmar::kube::parse_kubeconfig(*written, "/nonexistent/fuzz", "fuzz")) std::abort();
    }
  }
  return 0;
}
