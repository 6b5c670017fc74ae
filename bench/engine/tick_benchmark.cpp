// CPU cost of one frames event: eight microphones, each taking 479, 480 or 481 samples from
// its ring, resampled to 480, converted to 16 bits and written into the event's line, as the
// command loop hands it to standard output. The devices are quiet and the clock frozen, so
// only the tick's own work is measured.
#include <benchmark/benchmark.h>

#include <string_view>
#include <vector>

#include "engine_rig.h"

namespace orvel::testing {
namespace {

void tickEightMicrophones(benchmark::State& state) {
  const auto backlog = static_cast<std::size_t>(state.range(0));
  EngineRig rig(8, 0);
  rig.startWith(8, 0);
  rig.quiesce();
  Engine& engine = *rig.engine;
  std::size_t bytes = 0;
  std::size_t lines = 0;
  engine.writeFramesTo([&](std::string_view line) {
    bytes += line.size();
    ++lines;
  });
  std::vector<float> block(backlog);
  for (std::size_t i = 0; i < block.size(); ++i) {
    // Speech-like levels, so that numbers of every length come out.
    block[i] = static_cast<float>(static_cast<int>(i * 7919 % 65535) - 32767) / 32768.0f;
  }
  for (auto& input : engine.inputs) {
    input->ring.flush();
    input->ring.push(block.data(), block.size());
  }
  for (auto _ : state) {
    // What the devices delivered since the last event keeps the backlog where it was.
    for (auto& input : engine.inputs) {
      const std::size_t missing = backlog - static_cast<std::size_t>(input->ring.size());
      input->ring.push(block.data(), missing);
      input->lastCallbackMs.store(TestClock::nowMs());
    }
    engine.nextTick = TestClock::nowNs();
    engine.tick();
  }
  if (lines != static_cast<std::size_t>(state.iterations()))
    state.SkipWithError("a tick wrote no frames event");
  state.counters["lineBytes"] = static_cast<double>(bytes) / static_cast<double>(lines);
}

// Backlogs that take 479, 480 and 481 samples.
BENCHMARK(tickEightMicrophones)
    ->Arg(900)
    ->Arg(1920)
    ->Arg(3000)
    ->ArgName("backlog")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orvel::testing

BENCHMARK_MAIN();
