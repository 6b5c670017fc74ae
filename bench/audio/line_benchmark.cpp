// The command loop's two heaviest lines: writing a frames event of eight microphones, and
// taking in a "play" request of one second of audio (parse, convert, queue).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "emit.h"
#include "engine.h"
#include "no_device_backend.h"
#include "request_handler.h"

namespace {

using nlohmann::json;

// Full-range speech-like values: numbers of every length come out, as they would.
std::int16_t nextSample(std::mt19937& random) {
  // The bounds are exactly the 16-bit range, so the cast loses nothing; the text of a value runs
  // from one character (7) to six (-32768).
  return static_cast<std::int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(random));
}

json framesEvent(int microphones, int samples) {
  // A fixed seed gives the same samples on every run, so the line length and the timings stay
  // comparable.
  std::mt19937 random(7);
  json frames = json::array();
  for (int m = 0; m < microphones; ++m) {
    json one = json::array();
    for (int i = 0; i < samples; ++i) one.push_back(nextSample(random));
    frames.push_back(std::move(one));
  }
  // Each inner pair starts with a string, which makes nlohmann::json build an object here and not
  // an array.
  return {{"firstSample", std::uint64_t{123456789}},
          {"frames", std::move(frames)},
          {"generation", "conversation-42"},
          {"type", "frames"}};
}

void emitFrames(benchmark::State& state) {
  // Built once outside the timed loop: 8 x 480 = 3840 samples, serialised anew by each emit.
  const json event = framesEvent(8, 480);
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) orvel::emit(event, sink);
  std::fclose(sink);
  state.counters["lineBytes"] = static_cast<double>(orvel::serializeLine(event).size());
  state.counters["eventsPerSecond"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(emitFrames)->Unit(benchmark::kMicrosecond);

void playLine(benchmark::State& state) {
  const std::string output = "native:out:speaker";
  orvel::Engine engine(orvel::test::noDeviceBackend(), [](const json&) {});
  engine.generation = "conversation-42";
  engine.outputs.push_back(std::make_unique<orvel::Endpoint>(output, false));
  // The reference is to the endpoint the unique_ptr owns, not to the vector's slot.
  orvel::Endpoint& endpoint = *engine.outputs.back();

  std::mt19937 random(11);
  std::string line = "{\"deviceId\":\"" + output +
                     "\",\"generation\":\"conversation-42\",\"id\":5,\"op\":\"play\",\"samples\":[";
  // The comma goes before every sample but the first, so the array has no trailing comma and stays
  // valid JSON.
  for (int i = 0; i < 24000; ++i) line += (i ? "," : "") + std::to_string(nextSample(random));
  line += "]}";

  std::string reply;
  // Assigning to the string copies the text, so the reply can still be read after handleRequest
  // returns.
  const orvel::LineSink write = [&reply](std::string_view written) { reply = written; };
  for (auto _ : state) {
    orvel::handleRequest(engine, line, write);
    state.PauseTiming();
    if (reply != "{\"id\":5,\"ok\":true}\n") state.SkipWithError(("unexpected: " + reply).c_str());
    // Drops the second of audio just queued, with the timer paused; otherwise it would pile up
    // from one iteration to the next.
    endpoint.ring.flush();
    state.ResumeTiming();
  }
  state.counters["lineBytes"] = static_cast<double>(line.size());
}
BENCHMARK(playLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
