// A pipe-source microphone fed with known samples: the frames events deliver exactly those
// samples, in order, nothing lost and nothing repeated.
#include <gtest/gtest.h>

#include "audio_process.h"
#include "frames.h"
#include "paced_writer.h"
#include "tones.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

TEST(PipeSourceTest, DeliversTheWrittenSamplesInOrder) {
  PulseServer server;
  const std::string fifo = server.directory() + "/mic.fifo";
  server.addPipeSource("pipe_mic", "Pipe Mic", fifo, kRate, 1);
  PacedWriter writer(fifo, 1.0);
  AudioProcess process(server);
  ASSERT_EQ(process.request(startRequest({"native:in:pipe_mic"}, {}, "g-7")),
            R"({"generation":"g-7","id":1000,"ok":true})");

  FrameLog log(1);
  for (int i = 0; i < 150; ++i) log.add(process.nextEvent("frames", 2s).json);  // 3 s
  EXPECT_EQ(log.firstSamples.front(), 0u);
  EXPECT_EQ(log.jumps, 0u);

  const auto& heard = log.samples[0];
  const std::uint64_t first = rampPosition(heard[0]);
  std::size_t mismatches = 0;
  std::size_t firstMismatch = heard.size();
  for (std::size_t i = 0; i < heard.size(); ++i) {
    if (heard[i] != delivered(rampSample(first + i))) {
      if (mismatches++ == 0) firstMismatch = i;
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first at " << firstMismatch << ": " << heard[firstMismatch]
                            << " for " << delivered(rampSample(first + firstMismatch));
  EXPECT_TRUE(writer.healthy());
  EXPECT_EQ(process.finish(10s), 0);
  EXPECT_EQ(process.child().errors(), "");
}

}  // namespace
}  // namespace orvel::test
