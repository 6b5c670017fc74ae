// Eight microphones and eight outputs at once for half a minute: every output plays its own
// tone without a break, every microphone is the monitor of one output and hears that tone,
// and the frame clock never resynchronises unless the machine or the sound server stalls it.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "audio_process.h"
#include "frames.h"
#include "tone_period.h"
#include "tones.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDevices = 8;
constexpr std::size_t kEvents = 1550;  // 31 s
constexpr std::size_t kBlock = 4800;   // 200 ms per play request
constexpr double kLead = 0.3;          // seconds queued ahead of the clock
constexpr double kAmplitude = 0.4;

double toneOf(std::size_t device) {
  return 300.0 + 150.0 * static_cast<double>(device);
}

// A tone that continues across play blocks without a click.
std::vector<std::int16_t> toneBlock(double hz, std::size_t offset) {
  std::vector<std::int16_t> block(kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) {
    const double phase = 2.0 * M_PI * hz * static_cast<double>(offset + i) / kRate;
    block[i] = static_cast<std::int16_t>(std::lround(kAmplitude * 32767.0 * std::sin(phase)));
  }
  return block;
}

class ManyDevicesTest : public ::testing::TestWithParam<ServerKind> {};

// One conversation of half a minute in a process of its own, every output playing its tone.
void converse(SoundServer& server, const std::vector<std::string>& inputs,
              const std::vector<std::string>& outputs, FrameLog& log) {
  AudioProcess process(server);
  ASSERT_EQ(process.request(startRequest(inputs, outputs, "eight"), 20s),
            R"({"generation":"eight","id":1000,"ok":true})");
  const auto begin = Clock::now();
  std::size_t sent = 0;  // samples per output so far
  for (std::size_t e = 0; e < kEvents; ++e) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    while (static_cast<double>(sent) < (elapsed + kLead) * kRate) {
      for (std::size_t d = 0; d < kDevices; ++d) {
        // Without an id: a refused block would stop the engine and show as an error event.
        process.send({{"op", "play"},
                      {"generation", "eight"},
                      {"deviceId", outputs[d]},
                      {"samples", toneBlock(toneOf(d), sent)}});
      }
      sent += kBlock;
    }
    const Line event = process.nextEvent("frames", 2s);
    log.add(event.json);
  }
  EXPECT_EQ(process.finish(20s), 0);
  EXPECT_EQ(process.child().errors(), "");
}

TEST_P(ManyDevicesTest, EightMicrophonesAndEightOutputsForHalfAMinute) {
  const auto started = startSoundServer(GetParam());
  SoundServer& server = *started;
  std::vector<std::string> inputs, outputs;
  for (std::size_t i = 0; i < kDevices; ++i) {
    const std::string name = "out" + std::to_string(i + 1);
    server.addNullSink(name, "Output " + std::to_string(i + 1));
    outputs.push_back("native:out:" + name);
    inputs.push_back("native:in:" + name + ".monitor");
  }

  // The frame clock resynchronises, as it must, when the machine holds up the process or the
  // sound server (a virtual machine whose host takes its processors away does, for hundreds of
  // milliseconds). Such an attempt says nothing about eight devices at once and runs again, up
  // to five times; the last attempt is judged whole.
  //
  // On PipeWire, pipewire-pulse's sixteen stream nodes miss the graph's deadline now and then
  // ("client too slow" in its log at the 5.3 ms cycle). Every stream then gets no callback for 60
  // to 300 ms at once while the tick keeps time, and the microphones run dry: about one half-minute
  // in four resynchronises there on an idle machine, and one in three beside another such test,
  // with the graph's cycle at 5.3 ms and at 10.7 ms alike. Five attempts keep that from failing the
  // suite, and a clock that resynchronises in every attempt still fails.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    FrameLog log(kDevices);
    converse(server, inputs, outputs, log);
    if (HasFatalFailure()) return;
    if (log.jumps != 0 && attempt < kAttempts) continue;
    EXPECT_EQ(log.jumps, 0u) << "resynchronised, first before event " << log.firstJump;
    EXPECT_EQ(log.firstSamples.front(), 0u);
    EXPECT_EQ(log.firstSamples.back(), (kEvents - 1) * kFrame);

    // Each microphone heard its own output's tone over the last 20 s. Its frequency comes from
    // the median period: where a loaded machine let the sound server run short, the resampler
    // rings at the gap's edges, and on PipeWire those sign changes once passed for a tone 2.6 %
    // too high when they were counted.
    const double level = kAmplitude / std::sqrt(2.0);
    for (std::size_t d = 0; d < kDevices; ++d) {
      SCOPED_TRACE(inputs[d]);
      const auto& heard = log.samples[d];
      const std::size_t from = 11 * kRate;
      const std::size_t to = 31 * kRate;
      EXPECT_NEAR(periodFrequency(heard, from, to, kAmplitude / 4, kRate), toneOf(d),
                  toneOf(d) * 0.02);
      EXPECT_NEAR(rms(heard, from, to), level, level * 0.1);
    }
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ManyDevicesTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

}  // namespace
}  // namespace orvel::test
