// CPU cost of one frames event: eight microphones, each taking 479, 480 or 481 samples from
// its ring, resampled to 480, converted to 16 bits and built into the JSON event; with and
// without serialising the event to its line. The devices are quiet and the clock frozen, so
// only the tick's own work is measured.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine_rig.h"

namespace orvel::testing {
namespace {

void tickEightMicrophones(benchmark::State& state) {
  const auto backlog = static_cast<std::size_t>(state.range(0));
  const bool serialise = state.range(1) != 0;
  EngineRig rig(8, 0);
  rig.startWith(8, 0);
  rig.quiesce();
  std::string line;
  Engine& engine = *rig.engine;
  std::vector<float> block(backlog);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 480) / 480.0f;
  for (auto& input : engine.inputs) {
    input->ring.flush();
    input->ring.push(block.data(), block.size());
  }
  std::vector<float> period(481, 0.25f);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // What the devices delivered since the last event keeps the backlog where it was.
    for (auto& input : engine.inputs) {
      const std::size_t missing = backlog - static_cast<std::size_t>(input->ring.size());
      input->ring.push(period.data(), missing);
      input->lastCallbackMs.store(TestClock::nowMs());
    }
    engine.nextTick = TestClock::nowNs();
    engine.tick();
    if (serialise) {
      line = rig.events.back().dump();
      bytes += line.size();
    }
    rig.events.clear();
  }
  state.counters["lineBytes"] =
      serialise ? static_cast<double>(bytes) / static_cast<double>(state.iterations()) : 0.0;
}

// Backlogs that take 479, 480 and 481 samples; events built, then also serialised.
BENCHMARK(tickEightMicrophones)
    ->ArgsProduct({{900, 1920, 3000}, {0, 1}})
    ->ArgNames({"backlog", "serialise"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvel::testing

BENCHMARK_MAIN();
