// Costs of the per-call work: a consistent record read, an engine evaluation without
// faults and with some, and a whole decision through the record/replay wrapper.
#include <benchmark/benchmark.h>

#include <cstring>

#include "base/time_source.h"
#include "chaos_engine.h"
#include "record_replay.h"
#include "shm_contract.h"
#include "shm_runtime.h"

namespace quarvelix {
namespace {

// Raw storage for one record, aligned to 8 bytes, which a plain byte array would not guarantee.
// QuarvelixConfig must fit in QUARVELIX_CONFIG_SIZE, since it is copied in whole.
struct alignas(8) Record {
  uint8_t bytes[QUARVELIX_CONFIG_SIZE] = {};
};

void BM_ReadStableConfig(benchmark::State& state) {
  Record record;
  QuarvelixConfig config;
  std::memset(&config, 0, sizeof config);
  // All other fields stay zero, and nothing writes the record during the loop, so this times a
  // read without a concurrent writer.
  config.magic = QUARVELIX_CONFIG_MAGIC;
  std::memcpy(record.bytes, &config, sizeof config);
  for (auto _ : state) benchmark::DoNotOptimize(read_stable_config(record.bytes));
}
BENCHMARK(BM_ReadStableConfig);

void BM_EvaluateConnectNoFaults(benchmark::State& state) {
  const RealTimeSource time;
  const ChaosEngine engine(time);
  const Config config;
  for (auto _ : state) benchmark::DoNotOptimize(engine.evaluate_connect(3, config));
}
BENCHMARK(BM_EvaluateConnectNoFaults);

void BM_EvaluateStreamWithFaults(benchmark::State& state) {
  const RealTimeSource time;
  const ChaosEngine engine(time);
  Config config;
  config.seed = 42;
  config.latency_ns = 1'000'000;
  config.jitter_ns = 500'000;
  // Parts per million: 1'000 is 0.1 % loss and 10'000 below is 1 % reordering.
  config.loss_ppm = 1'000;
  config.reorder_ppm = 10'000;
  for (auto _ : state)
    benchmark::DoNotOptimize(engine.evaluate_stream_pre(3, config, 1500, Direction::Uplink));
}
// With two threads each runs the whole function, so engine, time source and config are separate
// locals per thread.
BENCHMARK(BM_EvaluateStreamWithFaults)->Threads(1)->Threads(2);

void BM_DecisionThroughRecordReplayOff(benchmark::State& state) {
  RecordReplaySession session({RecordReplayMode::Off, ""});
  const RealTimeSource time;
  const ChaosEngine engine(time);
  const Config config;
  for (auto _ : state) {
    // The lambda makes the same call as BM_EvaluateConnectNoFaults, so the difference between the
    // two figures is the wrapper's cost.
    benchmark::DoNotOptimize(session.evaluate_or_replay(
        kSiteConnectPre, [&] { return engine.evaluate_connect(3, config); }));
  }
}
BENCHMARK(BM_DecisionThroughRecordReplayOff);

}  // namespace
}  // namespace quarvelix

BENCHMARK_MAIN();
