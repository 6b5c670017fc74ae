// How long "start" takes on real sources: from writing the request to reading its reply, for
// one microphone (a sink's monitor) and one output, and for eight of each, on every server
// kind. The process answers "list" once before (its start-up is not counted); each round then
// stops the previous configuration, lets the devices close, and starts the next one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "audio_process.h"
#include "server_kind_argument.h"
#include "sound_server.h"

namespace orvel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 12;

// Arguments: the server kind (server_kind_argument.h), devices.
void BM_Start(benchmark::State& state) {
  const auto kind = serverKindArgument(state.range(0));
  const auto devices = static_cast<std::size_t>(state.range(1));
  state.SetLabel(test::serverName(kind));
  for (auto _ : state) {
    const auto server = test::startSoundServer(kind);
    std::vector<std::string> inputs, outputs;
    for (std::size_t d = 0; d < devices; ++d) {
      const std::string sink = "out" + std::to_string(d);
      server->addNullSink(sink, "Output " + std::to_string(d));
      outputs.push_back("native:out:" + sink);
      inputs.push_back("native:in:" + sink + ".monitor");
    }
    test::AudioProcess process(*server);
    process.request({{"op", "list"}});
    std::vector<double> times;
    for (int round = 0; round < kRounds; ++round) {
      const auto sent = Clock::now();
      process.request(test::startRequest(inputs, outputs, "s" + std::to_string(round)), 10s);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      process.discardEvents(300ms);
      process.request({{"op", "stop"}});
      process.discardEvents(200ms);
    }
    state.counters["first_ms"] = times.front();
    std::sort(times.begin(), times.end());
    state.counters["median_ms"] = times[times.size() / 2];
    state.counters["min_ms"] = times.front();
    state.counters["max_ms"] = times.back();
    state.counters["rounds"] = static_cast<double>(times.size());
    process.finish(20s);
  }
}
BENCHMARK(BM_Start)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 8}})
    ->ArgNames({"server", "devices"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace orvel::bench

BENCHMARK_MAIN();
