// Cost of rewriting a large subscription for one start of the core; the
// target is well under 100 ms for 10,000 nodes.
#include <benchmark/benchmark.h>

#include "core/rewrite.h"
#include "core/subscription_sample.h"

namespace velmora::core {
namespace {

void BM_Rewrite(benchmark::State& state) {
  const std::string sub = testing::SampleSubscription(static_cast<int>(state.range(0)), 5000);
  DNSRelayOptions relay{.Server = "10.0.0.5", .Port = 1080, .User = "u", .Pass = "p", .DNS = "8.8.8.8:53"};
  for (auto _ : state) {
    Result<std::string> out = Rewrite(sub, "127.0.0.1:9090", "secret", 7890, DefaultTUNOptions(), relay);
    if (!out) state.SkipWithError(out.error().Message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(sub.size()));
}
BENCHMARK(BM_Rewrite)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::core
