// Cost of one log record: formatting the line and pushing it into the ring.
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "shell/applog.h"

namespace velmora {
namespace {

// Times FormatLine alone with one fixed and three per-call attributes, one of them an Error;
// DoNotOptimize keeps the line from being discarded.
void BM_FormatLine(benchmark::State& state) {
  const std::vector<log::Attr> fixed = {{"component", "app"}};
  for (auto _ : state) {
    std::string line = log::FormatLine(std::chrono::system_clock::now(), log::Level::Warn, "连接失败", fixed,
                                       {{"err", Error::New("core: 内核未运行")}, {"attempt", 2}, {"mode", "proxy"}});
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_FormatLine);

// Writes the same preformatted line into one Ring on every iteration, so the cost of copying the
// line stays constant.
void BM_RingPush(benchmark::State& state) {
  applog::Ring ring(800);
  const std::string line = "time=2026-01-02T15:04:05.000+08:00 level=INFO msg=启动 component=app version=0.0.1";
  for (auto _ : state) ring.Write(line);
}
BENCHMARK(BM_RingPush);

// Times the whole path from a Logger call into a shared Ring, with a component attribute added
// once through With and two numeric attributes on each call.
void BM_LoggerToRing(benchmark::State& state) {
  auto ring = std::make_shared<applog::Ring>(800);
  log::Logger logger = log::Logger(ring, log::Level::Info).With({{"component", "core"}});
  for (auto _ : state) logger.Info("内核已启动", {{"pid", 4242}, {"mixed_port", 7890}});
}
BENCHMARK(BM_LoggerToRing);

}  // namespace
}  // namespace velmora
