// End-to-end latency: from writing a "play" request to reading the frames event of the
// speaker's loopback microphone that carries the played audio. On PipeWire, at the graph's
// default quantum and at a forced one (2048 samples, as a power-saving desktop sets it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "audio_process.h"
#include "pipewire_server.h"
#include "server_kind_argument.h"
#include "sound_server.h"
#include "tones.h"

namespace orvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 120;

// Looks at the first microphone only, and one sample beyond 4000 in either direction is enough, so
// a frame holding just the start of the burst counts. Reading the sample as int lets -32768 be
// negated without overflow.
bool loud(const nlohmann::json& event) {
  for (const auto& sample : event.at("frames").at(0)) {
    if (std::abs(sample.get<int>()) > 4000) return true;
  }
  return false;
}

// Arguments: the server kind (server_kind_argument.h); the quantum forced on a PipeWire
// graph, 0 for none.
void BM_PlayToLoopbackFrame(benchmark::State& state) {
  const auto kind = serverKindArgument(state.range(0));
  const auto quantum = state.range(1);
  if (quantum != 0 && !test::isPipeWire(kind)) {
    state.SkipWithError("a forced quantum needs a PipeWire graph");
    return;
  }
  state.SetLabel(test::serverName(kind) +
                 (quantum != 0 ? " quantum " + std::to_string(quantum) : ""));
  for (auto _ : state) {
    const auto server = test::startSoundServer(kind);
    server->addNullSink("speaker", "Speaker");
    if (quantum != 0) {
      static_cast<const test::PipeWireServer&>(*server).setGraphSetting("clock.force-quantum",
                                                                        std::to_string(quantum));
    }
    test::AudioProcess process(*server);
    process.request(test::startRequest({"native:in:speaker.monitor"}, {"native:out:speaker"}, "l"));
    const auto burst = test::tone(1000.0, 0.5, test::kFrame);  // 20 ms
    std::vector<double> latencies;
    for (int round = 0; round < kRounds; ++round) {
      process.discardEvents(100ms);  // silence between bursts, and a fresh start of the read
      const auto sent = Clock::now();
      process.send({{"op", "play"},
                    {"generation", "l"},
                    {"deviceId", "native:out:speaker"},
                    {"samples", burst}});
      for (;;) {
        const auto event = process.nextEvent(2s);
        if (!event) {
          throw std::runtime_error("round " + std::to_string(round) +
                                   ": the burst never came back");
        }
        if (event->json.at("type") != "frames") throw std::runtime_error(event->text);
        if (loud(event->json)) break;
      }
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
      return latencies[std::min(
          latencies.size() - 1,
          static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    double sum = 0.0;
    for (const double latency : latencies) sum += latency;
    state.counters["mean_ms"] = sum / static_cast<double>(latencies.size());
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["min_ms"] = latencies.front();
    state.counters["max_ms"] = latencies.back();
    state.counters["rounds"] = static_cast<double>(latencies.size());
    process.finish(10s);
  }
}
BENCHMARK(BM_PlayToLoopbackFrame)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 2048}})
    ->ArgNames({"server", "quantum"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvel::bench

BENCHMARK_MAIN();
