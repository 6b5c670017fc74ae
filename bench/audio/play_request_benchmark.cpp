// The command loop's most frequent line: a "play" request of 200 ms of audio (4800 samples),
// as a conversation sends one every 200 ms, taken in by the fast path (read, convert, queue).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "no_device_backend.h"
#include "play_request.h"

namespace {

constexpr int kSamples = 4800;
const std::string kOutput = "native:out:speaker";
const std::string kGeneration = "conversation-42";

// Full range: every sample five digits long or nearly, the longest line of this length.
std::vector<std::int16_t> fullRange() {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> value(-32768, 32767);
  std::vector<std::int16_t> samples(kSamples);
  for (auto& sample : samples) sample = static_cast<std::int16_t>(value(random));
  return samples;
}

// Speech at a usual level: mostly three and four digits.
std::vector<std::int16_t> speechLevel() {
  std::mt19937 random(13);
  std::normal_distribution<double> value(0.0, 2500.0);
  std::vector<std::int16_t> samples(kSamples);
  for (auto& sample : samples) {
    sample = static_cast<std::int16_t>(std::clamp(std::lround(value(random)), -32768L, 32767L));
  }
  return samples;
}

std::string playLine(const std::vector<std::int16_t>& samples, const std::string& generation) {
  std::string line = R"({"op":"play","generation":")" + generation + R"(","deviceId":")" + kOutput +
                     R"(","samples":[)";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    line += (i ? "," : "") + std::to_string(samples[i]);
  }
  return line + R"(],"id":7})";
}

struct PlayBench {
  orvel::Engine engine{orvel::test::noDeviceBackend(), [](const nlohmann::json&) {}};
  std::string reply;
  orvel::LineSink write = [this](std::string_view written) { reply = written; };

  PlayBench() {
    engine.generation = kGeneration;
    engine.outputs.push_back(std::make_unique<orvel::Endpoint>(kOutput, false));
  }
  orvel::Endpoint& output() { return *engine.outputs.back(); }
};

// Written over between lines when the caches are to be cold: far more than the caches per
// core hold, as the 200 ms between two lines of a conversation leave them.
std::vector<char>& coldCaches() {
  static std::vector<char> evictor(16 << 20);
  return evictor;
}

void run(benchmark::State& state, const std::vector<std::int16_t>& samples, bool cold) {
  PlayBench bench;
  const std::string line = playLine(samples, kGeneration);
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      std::vector<char>& evictor = coldCaches();
      for (std::size_t i = 0; i < evictor.size(); i += 64) evictor[i] = static_cast<char>(i);
      benchmark::ClobberMemory();
      state.ResumeTiming();
    }
    if (!orvel::handlePlayRequest(bench.engine, line, bench.write)) {
      state.SkipWithError("the fast path left the line");
      break;
    }
    // Emptied as the device thread would: a few hundred nanoseconds against the line's cost.
    bench.output().ring.flush();
  }
  if (bench.reply != "{\"id\":7,\"ok\":true}\n") state.SkipWithError("unexpected reply");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
  state.counters["lineBytes"] = static_cast<double>(line.size());
  state.counters["nsPerSample"] = benchmark::Counter(
      static_cast<double>(kSamples) * 1e-9,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void playFullRange(benchmark::State& state) {
  run(state, fullRange(), false);
}
BENCHMARK(playFullRange)->Unit(benchmark::kMicrosecond);

void playSpeechLevel(benchmark::State& state) {
  run(state, speechLevel(), false);
}
BENCHMARK(playSpeechLevel)->Unit(benchmark::kMicrosecond);

// As in the process: one line now and then, its code and data no longer in the caches.
void playSpeechLevelCold(benchmark::State& state) {
  run(state, speechLevel(), true);
}
BENCHMARK(playSpeechLevelCold)->Unit(benchmark::kMicrosecond);

// The queueing alone (conversion to float into the ring), to tell it from the reading.
void appendOnly(benchmark::State& state) {
  PlayBench bench;
  const std::vector<std::int16_t> samples = speechLevel();
  for (auto _ : state) {
    bench.output().append(samples.data(), samples.size());
    bench.output().ring.flush();
  }
}
BENCHMARK(appendOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
