// Microphones whose clocks run a little fast or slow against the steady clock: the tick takes
// 481 or 479 samples per event and the backlog stays inside its window, for over a minute.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>

#include "audio_process.h"
#include "frames.h"
#include "paced_writer.h"
#include "tones.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

// 0.15 % is 36 samples a second: well inside the 50 a second that one sample per event can
// absorb, and enough to reach a drift threshold within half a minute from the start backlog.
constexpr double kFast = 1.0015;
constexpr double kSlow = 0.9985;
constexpr std::size_t kEvents = 3250;        // 65 s
constexpr std::size_t kSteadyEvents = 1250;  // the last 25 s

// Samples the tick took from the ring for each event: a frame's first sample is the first
// sample taken, unchanged by the stretching, and the ramp says where it stood.
std::map<std::uint64_t, std::size_t> consumption(const std::vector<std::int16_t>& heard,
                                                 std::size_t fromEvent) {
  std::map<std::uint64_t, std::size_t> counts;
  for (std::size_t e = fromEvent; (e + 2) * kFrame <= heard.size(); ++e) {
    const std::uint64_t a = rampPosition(heard[e * kFrame]);
    const std::uint64_t b = rampPosition(heard[(e + 1) * kFrame]);
    ++counts[(b + kRampPeriod - a) % kRampPeriod];
  }
  return counts;
}

// What one minute of the two microphones must show.
void judge(const FrameLog& log) {
  EXPECT_EQ(log.jumps, 0u) << "resynchronised, first before event " << log.firstJump;
  EXPECT_EQ(log.firstSamples.back(), (kEvents - 1) * kFrame);

  // Every event took 479 to 481 samples and continued where the previous one stopped.
  const auto fastTaken = consumption(log.samples[0], 0);
  const auto slowTaken = consumption(log.samples[1], 0);
  for (const auto* taken : {&fastTaken, &slowTaken}) {
    std::size_t total = 0;
    for (const auto& [count, events] : *taken) {
      EXPECT_TRUE(count >= 479 && count <= 481) << events << " events took " << count;
      total += events;
    }
    EXPECT_EQ(total, kEvents - 1);
  }
  // The fast one was drained faster and never slower; the slow one the other way round.
  EXPECT_EQ(fastTaken.count(479), 0u);
  EXPECT_EQ(slowTaken.count(481), 0u);
  // From 40 s on, both backlogs are at their thresholds (a configuration starts with 60 to 80 ms,
  // 1440 to 1920 samples, give or take a delivery: the fast one reaches its own within 27 s and
  // the slow one within 20 s), and the extra (or missing) 36 samples a second are all absorbed.
  // The events that took one sample more (or less) differ from the drift's 0.72 per event only by
  // how far the backlog moved between the first and the last of them, and the backlog a tick
  // finds moves by up to a period with where the server's delivery falls against the tick: a
  // loaded machine shifts that by a hundred samples and more.
  const std::size_t tail = kEvents - kSteadyEvents;
  const auto fastTail = consumption(log.samples[0], tail);
  const auto slowTail = consumption(log.samples[1], tail);
  const auto at = [](const std::map<std::uint64_t, std::size_t>& m, std::uint64_t k) {
    const auto it = m.find(k);
    return it == m.end() ? std::size_t{0} : it->second;
  };
  const double drift = 0.72 * (kSteadyEvents - 1);
  EXPECT_NEAR(static_cast<double>(at(fastTail, 481)), drift, kFrame);
  EXPECT_NEAR(static_cast<double>(at(slowTail, 479)), drift, kFrame);
}

// Whether a tick drained a microphone the other way than its drift asks for. It does, as it
// must, when a tick comes over two and a half periods late (the slow one's backlog is then over
// the upper threshold) or, in the first seconds, a delivery comes half a period late (the fast
// one's backlog, which starts 240 samples or more above the lower threshold, is then under
// it): the machine held up the process or the server.
bool drainedTheOtherWay(const FrameLog& log) {
  return consumption(log.samples[0], 0).count(479) != 0 ||
         consumption(log.samples[1], 0).count(481) != 0;
}

class DriftTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(DriftTest, FastAndSlowMicrophonesStayInTheirWindow) {
  const auto started = startSoundServer(GetParam());
  SoundServer& server = *started;
  if (!server.pipeSourceFollowsTheWriter()) {
    GTEST_SKIP() << server.name()
                 << " paces its pipe sources by its own clock, so a writer running fast or slow "
                    "cannot make a microphone whose clock drifts; this server has no other "
                    "virtual source with a clock of its own";
  }
  // The frame clock resynchronises, as it must, when the machine holds up the process, the
  // sound server or the writers for a quarter of a second (seen on an otherwise idle virtual
  // machine, 55 s into a run), and a hold-up of a few tens of milliseconds can make a tick drain a
  // microphone the other way. Such an attempt says nothing about drift and runs again, on
  // microphones of its own, up to three times; the last attempt is judged whole. A drift the
  // tick fails to absorb, or absorbs the wrong way, fails every attempt.
  for (int attempt = 1;; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const std::string fastMic = "fast_mic" + std::to_string(attempt);
    const std::string slowMic = "slow_mic" + std::to_string(attempt);
    const std::string fastFifo = server.directory() + "/" + fastMic + ".fifo";
    const std::string slowFifo = server.directory() + "/" + slowMic + ".fifo";
    server.addPipeSource(fastMic, "Fast Mic", fastFifo, kRate, 1);
    server.addPipeSource(slowMic, "Slow Mic", slowFifo, kRate, 1);
    PacedWriter fast(fastFifo, kFast);
    PacedWriter slow(slowFifo, kSlow);
    AudioProcess process(server);
    ASSERT_EQ(
        process.request(startRequest({"native:in:" + fastMic, "native:in:" + slowMic}, {}, "d")),
        R"({"generation":"d","id":1000,"ok":true})");

    FrameLog log(2);
    for (std::size_t i = 0; i < kEvents; ++i) log.add(process.nextEvent("frames", 2s).json);
    EXPECT_TRUE(fast.healthy());
    EXPECT_TRUE(slow.healthy());
    EXPECT_EQ(process.finish(10s), 0);
    EXPECT_EQ(process.child().errors(), "");
    if (HasFailure()) return;
    if ((log.jumps != 0 || drainedTheOtherWay(log)) && attempt < 3) continue;
    judge(log);
    return;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, DriftTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

}  // namespace
}  // namespace orvel::test
