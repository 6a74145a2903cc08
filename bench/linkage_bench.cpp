// Transfer sealing and opening speed of one 1 MiB chunk, as the sender and receiver run them. bench/run
// puts the figures beside OpenSSL's own ChaCha20-Poly1305 speed on the same machine.

#include <benchmark/benchmark.h>

#include <string>

#include "linkage/crypto.h"

namespace {

using namespace quillfen::linkage;

TransferKey bench_key() {
  const std::string own(kKeyBytes, 'a');
  return *derive_transfer_key(own, *x25519_public_from_secret(std::string(kKeyBytes, 'b')));
}

void BM_SealChunk(benchmark::State& state) {
  const auto key = bench_key();
  const std::string plain(kChunkBytes, 'p');
  std::string sealed;
  for (auto _ : state) {
    if (!seal_chunk(key, plain, sealed)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(plain.size()));
  state.SetLabel("seal 1 MiB chunk");
}
BENCHMARK(BM_SealChunk);

void BM_OpenChunk(benchmark::State& state) {
  const auto key = bench_key();
  std::string sealed;
  seal_chunk(key, std::string(kChunkBytes, 'p'), sealed);
  std::string plain;
  for (auto _ : state) {
    if (!open_chunk(key, sealed, plain)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kChunkBytes));
  state.SetLabel("open 1 MiB chunk");
}
BENCHMARK(BM_OpenChunk);

}  // namespace

BENCHMARK_MAIN();
