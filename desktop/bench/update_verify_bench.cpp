// Signature check of an update package as the install does it (the whole package in
// memory, BLAKE2b-512 then Ed25519, plus the trusted comment), for packages of the sizes
// the feed ships. Google Benchmark; figures only.
#include <benchmark/benchmark.h>

#include <string>

#include "updater/signature.hpp"
#include "updater/test_signing.hpp"

namespace {

void BM_VerifyPackage(benchmark::State& state) {
  const std::string package(static_cast<std::size_t>(state.range(0)) * 1024 * 1024, 'p');
  quelmar::updater::testing::SigningKey key;
  const auto public_key = *quelmar::updater::PublicKey::parse(key.configured_public_key());
  const auto signature = key.sign(package);
  for (auto _ : state) {
    auto ok = quelmar::updater::verify_signature(public_key, package, signature);
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(package.size()));
}
BENCHMARK(BM_VerifyPackage)->Arg(16)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
