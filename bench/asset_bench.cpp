// How fast the embedded web interface is served: each request decompresses its entry from the asset table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "shell/assets.h"

namespace {

using quillfen::shell::lookup;
using quillfen::shell::web_assets;

// The main script's name carries a content hash, so it is looked up by shape.
std::string main_script_key() {
  const auto& entries = web_assets().entries;
  const auto found = std::ranges::find_if(entries, [](const auto& entry) {
    return entry.key.starts_with("/assets/index-") && entry.key.ends_with(".js");
  });
  return found == entries.end() ? std::string() : std::string(found->key);
}

void serve(benchmark::State& state, const std::string& key) {
  if (key.empty() || !lookup(web_assets(), key)) {
    state.SkipWithError(("no embedded entry " + (key.empty() ? std::string("/assets/index-*.js") : key)).c_str());
    return;
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto asset = lookup(web_assets(), key);
    benchmark::DoNotOptimize(asset);
    bytes += static_cast<std::int64_t>(asset->body.size());
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(key);
}

void BM_ServeMainScript(benchmark::State& state) { serve(state, main_script_key()); }
void BM_ServeIndexHtml(benchmark::State& state) { serve(state, "/index.html"); }

}  // namespace

BENCHMARK(BM_ServeMainScript)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServeIndexHtml)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
