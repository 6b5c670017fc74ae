// A pipe-source microphone fed with known samples: the frames events deliver exactly those
// samples, in order, nothing lost and nothing repeated.
#include <gtest/gtest.h>

#include <cstdlib>

#include "audio_process.h"
#include "frames.h"
#include "paced_writer.h"
#include "tones.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

class PipeSourceTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(PipeSourceTest, DeliversTheWrittenSamplesInOrder) {
  const auto started = startSoundServer(GetParam());
  SoundServer& server = *started;
  const std::string fifo = server.directory() + "/mic.fifo";
  server.addPipeSource("pipe_mic", "Pipe Mic", fifo, kRate, 1);
  PacedWriter writer(fifo, 1.0);
  AudioProcess process(server);
  ASSERT_EQ(process.request(startRequest({"native:in:pipe_mic"}, {}, "g-7")),
            R"({"generation":"g-7","id":1000,"ok":true})");

  FrameLog log(1);
  for (int i = 0; i < 150; ++i) log.add(process.nextEvent("frames", 2s).json);  // 3 s
  EXPECT_EQ(log.firstSamples.front(), 0u);

  // Each event starts where the previous one stopped: its first sample is the first one taken
  // and the ramp tells its position. An event that took exactly 480 samples (the backlog in
  // its middle band, as it is on an unloaded machine) carries them unchanged. PulseAudio hands
  // the written samples on as they are; PipeWire takes them through its graph's rate and back,
  // which may move a value by one (of the ramp's steps of 4), and which smooths the ramp's jump
  // from its top back to its bottom, where the values are left unchecked.
  const bool asWritten = server.pipeSourceFollowsTheWriter();
  const auto& heard = log.samples[0];
  std::size_t exact = 0;
  for (std::size_t e = 0; e + 1 < log.firstSamples.size(); ++e) {
    if (log.firstSamples[e + 1] != log.firstSamples[e] + kFrame) continue;  // resynchronised
    const std::uint64_t start = rampPosition(heard[e * kFrame]);
    const std::uint64_t taken =
        (rampPosition(heard[(e + 1) * kFrame]) + kRampPeriod - start) % kRampPeriod;
    EXPECT_GE(taken, 479u) << "event " << e;
    EXPECT_LE(taken, 481u) << "event " << e;
    if (taken != kFrame) continue;
    ++exact;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const std::int16_t got = heard[e * kFrame + i];
      const std::int16_t want = delivered(rampSample(start + i));
      if (asWritten) {
        ASSERT_EQ(got, want) << "event " << e << ", sample " << i;
      } else {
        // Its resampler rings around the ramp's jump from top to bottom.
        const std::uint64_t position = (start + i) % kRampPeriod;
        if (position < 32 || position >= kRampPeriod - 32) continue;
        ASSERT_EQ(rampPosition(got), position) << "event " << e << ", sample " << i;
        ASSERT_LE(std::abs(got - want), 1) << "event " << e << ", sample " << i;
      }
    }
  }
  EXPECT_GE(exact, 100u);
  EXPECT_TRUE(writer.healthy());
  EXPECT_EQ(process.finish(10s), 0);
  EXPECT_EQ(process.child().errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, PipeSourceTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

}  // namespace
}  // namespace orvel::test
