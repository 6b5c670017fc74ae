// A pipe-source microphone fed with known samples: the frames events deliver exactly those
// samples, in order, nothing lost and nothing repeated.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "audio_process.h"
#include "frames.h"
#include "paced_writer.h"
#include "tones.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

class PipeSourceTest : public ::testing::TestWithParam<ServerKind> {};

// What the process delivers for a value the server hands it, written in 16-bit steps: its
// float conversion of delivered(), on a value that need not lie on a step.
double deliveredFrom(double serverValue) {
  return std::trunc(serverValue / 32768.0 * 32767.0);
}

// The ramp position `value` stands for, once the server's `offset` is taken off it.
std::uint64_t positionOf(std::int16_t value, double offset) {
  const long step = std::lround((value * 32768.0 / 32767.0 - offset + 16384.0) / 4.0);
  return static_cast<std::uint64_t>((step % static_cast<long>(kRampPeriod) + kRampPeriod) %
                                    kRampPeriod);
}

// How far off the ramp's steps the server hands the values on: 0 where they stay on them, and
// half a step (2, or -2, which is the same ramp moved by one position) for PipeWire 1.4, whose
// resampler delays the stream by half a sample. The offset, in half units from -2 to 2, under
// which the most received values are what the process makes of the ramp moved by it; of
// offsets that fit as many, the one nearest 0.
double stepOffset(const std::vector<std::int16_t>& heard) {
  double best = 0.0;
  std::size_t bestFits = 0;
  for (const double offset : {0.0, 0.5, -0.5, 1.0, -1.0, 1.5, -1.5, 2.0, -2.0}) {
    std::size_t fits = 0;
    for (const auto value : heard) {
      const double want = deliveredFrom(rampSample(positionOf(value, offset)) + offset);
      if (value != 0 && std::abs(value - want) <= 1.0) ++fits;
    }
    if (fits > bestFits) {
      best = offset;
      bestFits = fits;
    }
  }
  return best;
}

// The ramp position of an event's first sample. PulseAudio hands the written samples on as they
// are, so the first sample tells it. PipeWire's resampler smooths the ramp's jump from its top
// back to its bottom, and the samples within 32 positions of the jump ring far off the ramp:
// one of them may read as any position. There the position comes from the first 64 samples
// by majority, each saying where the event started; the ringing ones scatter and the rest
// agree (an event stretched from 479 or 481 samples moves them by less than half a position).
std::uint64_t eventStart(const std::vector<std::int16_t>& heard, std::size_t event, bool asWritten,
                         double offset) {
  const std::size_t first = event * kFrame;
  if (asWritten) return rampPosition(heard[first]);
  std::map<std::uint64_t, int> votes;
  for (std::uint64_t j = 0; j < 64; ++j) {
    ++votes[(positionOf(heard[first + j], offset) + kRampPeriod - j) % kRampPeriod];
  }
  return std::max_element(votes.begin(), votes.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// One received sample and the ramp's value where it should stand.
struct Heard {
  std::size_t event = 0;
  std::size_t index = 0;
  std::uint64_t taken = 0;
  std::int16_t got = 0;
  double want = 0.0;
};

// Judges one run of 150 events: each event that follows on from the one before it carries
// the next samples the writer wrote.
void judge(const FrameLog& log, bool asWritten) {
  // Only a resynchronisation, which adds a second, may come before the first event: a loaded
  // machine may hold up the first tick or the server's first deliveries.
  EXPECT_EQ(log.firstSamples.front() % 24000u, 0u);

  // Each event starts where the previous one stopped: its first sample is the first one taken
  // and the ramp tells its position. An event that took 479 or 481 samples (its backlog outside
  // the middle band, which a loaded machine makes common) carries them stretched onto 480 by
  // linear interpolation, and a linear ramp stays linear under that: sample j stands for the
  // position start + j * (taken - 1) / 479. An event that took exactly 480 carries them
  // unchanged. PulseAudio hands the written samples on as they are; PipeWire takes them through
  // its graph's rate and back, which may move a value by one (of the ramp's steps of 4), and
  // which smooths the ramp's jump from its top back to its bottom, where the values are left
  // unchecked. PipeWire 1.4's resampler also delays the whole stream by half a sample, which
  // puts every value half a step (2) off the ramp: PipeWire's values are judged with the run's
  // own offset (stepOffset) taken off. A sample lost or repeated anywhere moves every later
  // value by a whole step.
  const auto& heard = log.samples[0];
  const double offset = asWritten ? 0.0 : stepOffset(heard);
  std::size_t checked = 0;
  std::vector<Heard> values;
  for (std::size_t e = 0; e + 1 < log.firstSamples.size(); ++e) {
    if (log.firstSamples[e + 1] != log.firstSamples[e] + kFrame) continue;  // resynchronised
    const std::uint64_t start = eventStart(heard, e, asWritten, offset);
    const std::uint64_t taken =
        (eventStart(heard, e + 1, asWritten, offset) + kRampPeriod - start) % kRampPeriod;
    EXPECT_GE(taken, 479u) << "event " << e;
    EXPECT_LE(taken, 481u) << "event " << e;
    if (taken < 479 || taken > 481) continue;
    ++checked;
    for (std::size_t i = 0; i < kFrame; ++i) {
      const double at = static_cast<double>(i) * static_cast<double>(taken - 1) / 479.0;
      const double whole = std::floor(at);
      const std::uint64_t position = (start + static_cast<std::uint64_t>(whole)) % kRampPeriod;
      const bool nearTheJump = asWritten ? position == kRampPeriod - 1 && at > whole
                                         : position < 32 || position >= kRampPeriod - 32;
      if (nearTheJump) continue;
      Heard value{e, i, taken, heard[e * kFrame + i], 0.0};
      if (taken == kFrame) {
        value.want = offset == 0.0 ? delivered(rampSample(position))
                                   : deliveredFrom(rampSample(position) + offset);
      } else {
        // The interpolation's float arithmetic may round the truncated result either way.
        value.want =
            deliveredFrom(4.0 * (static_cast<double>(position) + at - whole) - 16384.0 + offset);
      }
      values.push_back(value);
    }
  }
  EXPECT_GE(checked, 100u);

  for (const auto& value : values) {
    const double off = std::abs(value.got - value.want);
    if (value.taken == kFrame) {
      ASSERT_LE(off, asWritten ? 0.0 : 1.0)
          << "event " << value.event << ", sample " << value.index << ": " << value.got;
    } else {
      ASSERT_LE(off, asWritten ? 1.0 : 2.0) << "event " << value.event << " (took " << value.taken
                                            << "), sample " << value.index << ": " << value.got;
    }
  }
}

TEST_P(PipeSourceTest, DeliversTheWrittenSamplesInOrder) {
  const auto started = startSoundServer(GetParam());
  SoundServer& server = *started;
  const bool asWritten = server.pipeSourceFollowsTheWriter();
  // Where the graph's clock paces the source, the stream is only what was written while the
  // graph, its nodes and the writer kept time: a graph held up for 40 ms skips ahead when it
  // runs again (seen on a loaded machine, and made by stopping the pipewire daemon), a node
  // that misses a cycle (the source, or the recording's stream in pipewire-pulse) leaves that
  // cycle's quantum replaced by the next one's and the next one silent, and a writer held up
  // past its lead leaves silence. No position can be read across that. Such an attempt says
  // nothing about the process and runs again, on a microphone of its own. A loaded machine
  // makes a node miss a cycle in about one attempt of four, so up to five attempts are made;
  // the last attempt is judged whole.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string name = "pipe_mic" + std::to_string(attempt);
    const std::string fifo = server.directory() + "/" + name + ".fifo";
    server.addPipeSource(name, "Pipe Mic", fifo, kRate, 1);
    PacedWriter writer(fifo, 1.0);
    AudioProcess process(server);
    ASSERT_EQ(process.request(startRequest({"native:in:" + name}, {}, "g-7")),
              R"({"generation":"g-7","id":1000,"ok":true})");

    FrameLog log(1);
    log.add(process.nextEvent("frames", 2s).json);
    // The first event's samples passed the graph at most the capture path's delay (about
    // 275 ms from a cycle of the graph to the device callback, as measured) and a backlog
    // (240 ms) before it arrived. 600 ms covers both and mostly leaves out the stream's first
    // cycles, in which a node often misses one while the graph takes the stream in.
    const auto recorded = std::chrono::steady_clock::now() - 600ms;
    for (int i = 1; i < 150; ++i) log.add(process.nextEvent("frames", 2s).json);  // 3 s
    writer.stop();
    EXPECT_TRUE(writer.healthy());
    EXPECT_EQ(process.finish(10s), 0);
    EXPECT_EQ(process.child().errors(), "");
    if (HasFailure()) return;
    const bool keptTime = writer.steady() && !server.graphMissedACycleSince(recorded);
    if (!asWritten && !keptTime && attempt < kAttempts) continue;
    judge(log, asWritten);
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, PipeSourceTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

}  // namespace
}  // namespace orvel::test
