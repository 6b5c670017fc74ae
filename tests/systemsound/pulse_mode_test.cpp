// The shipped orvel-audio in its system-sound mode against a real sound server: what the
// desktop plays outside the excluded tree comes out at its level, the tree's own sound never,
// and faults of the server, the players and the reader end or restart the mode as the driver
// rules say, without hanging.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mode_run.h"
#include "pulse_rig.h"

namespace orvel {
namespace {

using test::ChildProcess;
using test::kExcludedSilence;
using test::kInaudible;
using test::kReadyLine;
using test::kToneAmplitude;
using test::level;
using test::milliseconds;
using test::restartedLine;

constexpr milliseconds kLong{20000};
constexpr std::size_t kBytesPerSecond = 48000 * 8;
constexpr std::size_t kWindow = 4800;  // 100 ms
// Seconds a player plays: longer than any of these tests runs on a loaded machine (a 2-core
// sanitizer run beside more than CI's load took 9 s where 6 s of tone had been played, and
// the check at the end read silence). Players stop with their test.
constexpr double kPlaying = 20;
// The tree's tones lie far above the outsiders' (440 and 550 Hz). Where an outsider's tone
// starts or stops inside a window (players starting, the restart's gap), the jump leaks a
// little into every bin alike; a tone is therefore measured above the level of a bin between
// the tree's tones where nothing plays.
constexpr double kTreeTone = 12000, kLateTreeTone = 14000, kNothing = 13000;

// Until the mode's standard output grew by `seconds` more of audio.
bool moreAudio(ChildProcess& run, double seconds) {
  return test::pumpOutput(
      run, run.output().size() + static_cast<std::size_t>(seconds * kBytesPerSecond), kLong);
}

// Every server kind.
class SystemAudioPulse : public ::testing::TestWithParam<test::ServerKind> {};
// Kinds whose clients speak the PulseAudio protocol: the mode records the default sink.
class SystemAudioPulseProtocol : public SystemAudioPulse {};
// Kinds whose clients reach PipeWire's own protocol: the mode links every playback stream of
// the graph to a capture stream of its own.
class SystemAudioGraph : public SystemAudioPulse {};

// Our capture stream's node in the graph.
const char* const kCaptureNode = "orvel-computer-sound";

// A root whose tree plays nothing: the server's own process.
std::string nobody(test::PulseRig& rig) {
  return std::to_string(rig.server().pid());
}

void unloadSink(test::PulseRig& rig, const std::string& name) {
  for (const auto& sink : rig.server().listSinks())
    if (sink.name == name) rig.server().unloadModule(static_cast<std::uint32_t>(sink.ownerModule));
}

// The mode excluding a tree that plays nothing, once it is ready and has streamed `seconds`.
ChildProcess streaming(test::PulseRig& rig, double seconds) {
  ChildProcess run = rig.mode({"--system-audio", "--exclude-tree", nobody(rig)});
  EXPECT_TRUE(test::pumpLines(run, 1, kLong)) << run.errors();
  EXPECT_TRUE(moreAudio(run, seconds)) << run.errors();
  return run;
}

// The highest level of a tone above the bin where nothing plays, in any 100 ms window.
double loudest(const std::vector<float>& stereo, double frequency) {
  double most = 0;
  for (std::size_t first = 0; first + kWindow <= stereo.size() / 2; first += kWindow) {
    most = std::max(
        most, level(stereo, first, kWindow, frequency) - level(stereo, first, kWindow, kNothing));
  }
  return most;
}

// The median level of a tone over the stream's 10 ms blocks. The jump of a tone that starts,
// stops or breaks (the graph under load) leaks into every bin up to -75 dBFS, but only in the
// few blocks that hold it; the outsiders' steady tones leak nothing measurable this far
// away. A tone that is mixed in, however quietly, for half the time or more reads at its level.
double medianLevel(const std::vector<float>& stereo, double frequency) {
  constexpr std::size_t kBlock = 480;
  std::vector<double> levels;
  for (std::size_t first = 0; first + kBlock <= stereo.size() / 2; first += kBlock)
    levels.push_back(level(stereo, first, kBlock, frequency));
  if (levels.empty()) return 1.0;
  const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
  std::nth_element(levels.begin(), middle, levels.end());
  return *middle;
}

constexpr std::size_t kHalfSecond = 24000;

// The level of an outsider's tone over the last half second of the stream.
double lastHalfSecond(const std::vector<float>& stereo, double frequency) {
  return test::steadyLevel(stereo, stereo.size() / 2, kHalfSecond, frequency);
}

TEST_P(SystemAudioPulse, OutsideTonesComeThroughAndTheTreeNeverDoes) {
  test::PulseRig rig(GetParam());
  test::PlayerTree tree(rig.server());
  ChildProcess outsideA = rig.play(440, kPlaying);
  tree.play(kTreeTone, kPlaying);
  rig.awaitStreams(2);
  ChildProcess run = rig.mode({"--system-audio", "--exclude-tree", std::to_string(tree.root())});
  ASSERT_TRUE(test::pumpLines(run, 1, kLong)) << run.errors();
  ASSERT_TRUE(moreAudio(run, 0.8)) << run.errors();
  const std::size_t beforeNewPlayers = run.output().size();

  // A second outsider and a new member of the tree while the capture runs.
  ChildProcess outsideB = rig.play(550, kPlaying);
  tree.play(kLateTreeTone, kPlaying);
  ASSERT_TRUE(test::pumpLines(run, 2, kLong)) << run.errors();
  ASSERT_TRUE(moreAudio(run, 1.2)) << run.errors();

  run.closeInput();
  EXPECT_EQ(run.waitFor(milliseconds(1000)), 0) << "the mode ends within a second\n"
                                                << run.errors();
  EXPECT_EQ(run.wait(kLong), 0);
  EXPECT_EQ(run.errors(), kReadyLine + restartedLine("exclusions"));
  ASSERT_EQ(run.output().size() % 8, 0u);

  const auto stereo = test::floats(run.output());
  EXPECT_LT(loudest(stereo, kTreeTone), kInaudible);
  EXPECT_LT(loudest(stereo, kLateTreeTone), kInaudible);
  EXPECT_LT(medianLevel(stereo, kTreeTone), kExcludedSilence);
  EXPECT_LT(medianLevel(stereo, kLateTreeTone), kExcludedSilence);
  // The first outsider over the half second before the others came (its recording had 0.3 s
  // to open), both at the end.
  EXPECT_NEAR(test::steadyLevel(stereo, beforeNewPlayers / 8, kHalfSecond, 440), kToneAmplitude,
              0.02);
  EXPECT_NEAR(lastHalfSecond(stereo, 440), kToneAmplitude, 0.02);
  EXPECT_NEAR(lastHalfSecond(stereo, 550), kToneAmplitude, 0.02);
}

// Started without --exclude-tree by a shell that plays a tone of its own: the shell is the
// mode's parent, so its player is excluded, and the test's player, outside its tree, is heard.
TEST_P(SystemAudioPulse, WithoutExcludeTreeTheParentsOwnPlayersAreExcluded) {
  test::PulseRig rig(GetParam());
  ChildProcess outside = rig.play(440, kPlaying);
  const std::string script = rig.playCommand(kTreeTone, 5) +
                             " & player=$!\n"
                             "while [ $(pactl list short sink-inputs | wc -l) -lt 2 ]; do\n"
                             "  sleep 0.02\n"
                             "done\n"
                             "\"$0\" --system-audio\n"
                             "status=$?\n"
                             "kill $player\n"
                             "exit $status\n";
  ChildProcess run(rig.modeOptions({"/bin/sh", "-c", script, ORVEL_AUDIO_SHIPPED}));
  ASSERT_TRUE(test::pumpLines(run, 1, kLong)) << run.errors();
  ASSERT_TRUE(moreAudio(run, 1.2)) << run.errors();
  EXPECT_EQ(run.finish(kLong).exitStatus, 0);
  EXPECT_EQ(run.errors(), kReadyLine);
  const auto stereo = test::floats(run.output());
  EXPECT_LT(loudest(stereo, kTreeTone), kInaudible);
  EXPECT_LT(medianLevel(stereo, kTreeTone), kExcludedSilence);
  EXPECT_NEAR(lastHalfSecond(stereo, 440), kToneAmplitude, 0.02);
}

std::regex failedCreateTap() {
  return std::regex(R"(\{"code":"failed","detail":"create-tap [1-9][0-9]*","type":"error"\}\n)");
}

// The server dies: the clock stops, the cycle stalls, and the next cycle finds no server.
TEST_P(SystemAudioPulse, KilledServerStallsTheCycleAndThenFailsTheMode) {
  test::PulseRig rig(GetParam());
  ChildProcess player = rig.play(440, kPlaying);
  rig.awaitStreams(1);
  ChildProcess run = streaming(rig, 0.3);
  rig.server().kill();
  EXPECT_EQ(run.wait(kLong), 1);
  const std::string errors = run.errors();
  const std::string head = kReadyLine + restartedLine("stalled");
  ASSERT_EQ(errors.substr(0, head.size()), head) << errors;
  EXPECT_TRUE(std::regex_match(errors.substr(head.size()), failedCreateTap())) << errors;
}

// A frozen server answers nothing: every wait for it is bounded, so the mode fails on its own
// time, and one whose input ends meanwhile ends at once.
TEST_P(SystemAudioPulse, FrozenServerNeverHangsTheMode) {
  test::PulseRig rig(GetParam());
  ChildProcess player = rig.play(440, kPlaying);
  rig.awaitStreams(1);
  ChildProcess failing = rig.mode({"--system-audio", "--exclude-tree", nobody(rig)});
  ChildProcess closing = rig.mode({"--system-audio", "--exclude-tree", nobody(rig)});
  ASSERT_TRUE(test::pumpUntil(
      {&failing, &closing},
      [&] {
        return failing.output().size() >= kBytesPerSecond / 4 &&
               closing.output().size() >= kBytesPerSecond / 4;
      },
      kLong));
  rig.server().signal(SIGSTOP);
  test::pumpUntil(
      {&failing, &closing}, [] { return false; }, milliseconds(300));
  closing.closeInput();
  // A query of the frozen server under way when the input ends runs out after 2 s.
  EXPECT_EQ(closing.waitFor(milliseconds(3000)), 0);
  EXPECT_EQ(failing.wait(kLong), 1);
  rig.server().signal(SIGCONT);
  EXPECT_EQ(closing.wait(kLong), 0);
  EXPECT_EQ(closing.errors(), kReadyLine);
  const std::string errors = failing.errors();
  const std::string head = kReadyLine + restartedLine("stalled");
  ASSERT_EQ(errors.substr(0, head.size()), head) << errors;
  EXPECT_TRUE(std::regex_match(errors.substr(head.size()), failedCreateTap())) << errors;
}

TEST_P(SystemAudioPulse, AKilledPlayerLeavesTheOthersAndTheCycleAlone) {
  test::PulseRig rig(GetParam());
  ChildProcess staying = rig.play(440, kPlaying);
  ChildProcess killed = rig.play(550, kPlaying);
  rig.awaitStreams(2);
  // A second, so that the last half second before the kill lies well after the recordings
  // opened.
  ChildProcess run = streaming(rig, 1.0);
  const auto before = test::floats(run.output());
  killed.signal(SIGKILL);
  ASSERT_TRUE(moreAudio(run, 1.0)) << run.errors();
  EXPECT_EQ(run.finish(kLong).exitStatus, 0);
  EXPECT_EQ(run.errors(), kReadyLine);
  EXPECT_NEAR(lastHalfSecond(before, 550), kToneAmplitude, 0.02);
  const auto stereo = test::floats(run.output());
  EXPECT_NEAR(lastHalfSecond(stereo, 440), kToneAmplitude, 0.02);
  EXPECT_LT(lastHalfSecond(stereo, 550), kInaudible);
}

// A player that starts while the capture runs is heard within the cycle, without a restart.
TEST_P(SystemAudioPulse, APlayerThatStartsLaterIsHeardWithoutARestart) {
  test::PulseRig rig(GetParam());
  ChildProcess first = rig.play(440, kPlaying);
  rig.awaitStreams(1);
  ChildProcess run = streaming(rig, 0.5);
  ChildProcess later = rig.play(550, kPlaying);
  ASSERT_TRUE(moreAudio(run, 1.2)) << run.errors();
  EXPECT_EQ(run.finish(kLong).exitStatus, 0);
  EXPECT_EQ(run.errors(), kReadyLine);
  const auto stereo = test::floats(run.output());
  EXPECT_NEAR(lastHalfSecond(stereo, 440), kToneAmplitude, 0.02);
  EXPECT_NEAR(lastHalfSecond(stereo, 550), kToneAmplitude, 0.02);
}

// Players on two sinks, and the default one goes. Over the PulseAudio protocol the mode
// records the default sink alone: the cycle ends as a format change and the next one records
// the sink the server now plays to by default. PipeWire's graph mixes the streams of every
// sink: both are heard, and the sink that goes ends nothing.
TEST_P(SystemAudioPulse, UnloadedSinkLeavesTheOtherSinksPlayerHeard) {
  const bool graph = test::offersPipeWireProtocol(GetParam());
  test::PulseRig rig(GetParam());
  rig.server().addNullSink("orvel_other", "Orvel Other", {"channels=2"});
  ChildProcess onDefault = rig.play(440, kPlaying);
  ChildProcess onOther = rig.play(550, kPlaying, "orvel_other");
  rig.awaitStreams(2);
  ChildProcess run = streaming(rig, 1.0);
  const auto before = test::floats(run.output());
  unloadSink(rig, "orvel_speaker");
  if (!graph) {
    ASSERT_TRUE(test::pumpLines(run, 2, kLong)) << run.errors();
  }
  // Over the PulseAudio protocol the new cycle opens its recordings anew, one connection each:
  // 50-220 ms after the restart
  // beside the whole suite. Once, beside more than that, the last half second of 0.8 s read the
  // tone at 0.118, as if it came half a second late. The half second measured starts 0.7 s
  // after the restart, as after the exclusions restart above.
  ASSERT_TRUE(moreAudio(run, 1.2)) << run.errors();
  EXPECT_EQ(run.finish(kLong).exitStatus, 0);
  EXPECT_EQ(run.errors(), graph ? kReadyLine : kReadyLine + restartedLine("format"));
  EXPECT_NEAR(lastHalfSecond(before, 440), kToneAmplitude, 0.02);
  if (graph) {
    EXPECT_NEAR(lastHalfSecond(before, 550), kToneAmplitude, 0.02);
  } else {
    EXPECT_LT(lastHalfSecond(before, 550), kInaudible);
  }
  const auto stereo = test::floats(run.output());
  EXPECT_NEAR(lastHalfSecond(stereo, 550), kToneAmplitude, 0.02);
}

// A server with no sink names no default sink; the mode waits a while for one to come.
TEST_P(SystemAudioPulseProtocol, ASinkThatComesLateIsAwaitedAndNoneFailsTheMode) {
  test::PulseRig rig(GetParam());
  unloadSink(rig, "orvel_speaker");
  ChildProcess failing = rig.mode({"--system-audio", "--exclude-tree", nobody(rig)});
  EXPECT_EQ(failing.wait(kLong), 1);
  EXPECT_TRUE(std::regex_match(failing.errors(), failedCreateTap())) << failing.errors();

  ChildProcess run = rig.mode({"--system-audio", "--exclude-tree", nobody(rig)});
  std::this_thread::sleep_for(milliseconds(300));
  rig.server().addNullSink("orvel_late", "Orvel Late", {"channels=2"});
  ChildProcess player = rig.play(440, kPlaying, "orvel_late");
  rig.awaitStreams(1);
  ASSERT_TRUE(test::pumpLines(run, 1, kLong)) << run.errors();
  ASSERT_TRUE(moreAudio(run, 1.0)) << run.errors();
  EXPECT_EQ(run.finish(kLong).exitStatus, 0);
  EXPECT_EQ(run.errors(), kReadyLine);
  EXPECT_NEAR(lastHalfSecond(test::floats(run.output()), 440), kToneAmplitude, 0.02);
}

TEST_P(SystemAudioPulse, ClosedOutputEndsTheModeQuietly) {
  test::PulseRig rig(GetParam());
  ChildProcess player = rig.play(440, kPlaying);
  rig.awaitStreams(1);
  ChildProcess run = streaming(rig, 0.2);
  run.closeOutput();
  EXPECT_EQ(run.waitFor(milliseconds(2000)), 0);
  EXPECT_EQ(run.wait(kLong), 0);
  EXPECT_EQ(run.errors(), kReadyLine);
}

// With no sink at all the graph's dummy driver keeps the capture cycling: the mode streams
// silence, and hears a sink's player once one comes.
TEST_P(SystemAudioGraph, WithNoSinkTheModeStreamsAndHearsASinkThatComes) {
  test::PulseRig rig(GetParam());
  unloadSink(rig, "orvel_speaker");
  ChildProcess run = rig.mode({"--system-audio", "--exclude-tree", nobody(rig)});
  ASSERT_TRUE(test::pumpLines(run, 1, kLong)) << run.errors();
  ASSERT_TRUE(moreAudio(run, 1.0)) << run.errors();
  rig.server().addNullSink("orvel_late", "Orvel Late", {"channels=2"});
  ChildProcess player = rig.play(440, kPlaying, "orvel_late");
  rig.awaitStreams(1);
  ASSERT_TRUE(moreAudio(run, 1.2)) << run.errors();
  EXPECT_EQ(run.finish(kLong).exitStatus, 0);
  EXPECT_EQ(run.errors(), kReadyLine);
  EXPECT_NEAR(lastHalfSecond(test::floats(run.output()), 440), kToneAmplitude, 0.02);
}

// Until the census shows `links` links in all, `nodes` capture nodes of ours and `ours` links
// into them (the graph changes between the questions of one census), at most 5 s.
void expectCensus(const test::PulseRig& rig, std::size_t links, std::size_t nodes,
                  std::size_t ours) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const auto census = rig.census(kCaptureNode);
    const bool shown =
        census.links == links && census.nodes == nodes && census.linksIntoNodes == ours;
    if (shown || std::chrono::steady_clock::now() >= deadline) {
      EXPECT_EQ(census.links, links);
      EXPECT_EQ(census.nodes, nodes);
      EXPECT_EQ(census.linksIntoNodes, ours);
      return;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// Each cycle's links go with its tap, and the daemon takes the last ones away with the
// client's connection when the mode is killed: the graph is left as it was before.
TEST_P(SystemAudioGraph, LinksGoWithTheirTapAndAKilledModeLeavesNone) {
  test::PulseRig rig(GetParam());
  test::PlayerTree tree(rig.server());
  ChildProcess first = rig.play(440, kPlaying);
  ChildProcess second = rig.play(550, kPlaying);
  rig.awaitStreams(2);
  // Both players linked to the sink, two channels each.
  expectCensus(rig, 4, 0, 0);
  ChildProcess run = rig.mode({"--system-audio", "--exclude-tree", std::to_string(tree.root())});
  ASSERT_TRUE(test::pumpLines(run, 1, kLong)) << run.errors();
  expectCensus(rig, 8, 1, 4);

  // A new member of the tree restarts the cycle; the new tap links the same two players, the
  // old one's node and links are gone, and the tree's player is linked nowhere but to its sink.
  tree.play(kTreeTone, kPlaying);
  ASSERT_TRUE(test::pumpLines(run, 2, kLong)) << run.errors();
  EXPECT_EQ(run.errors(), kReadyLine + restartedLine("exclusions"));
  expectCensus(rig, 10, 1, 4);

  run.signal(SIGKILL);
  run.wait(kLong);
  expectCensus(rig, 6, 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SystemAudioPulse, ::testing::ValuesIn(test::allServerKinds()),
                         test::ServerKindName());
INSTANTIATE_TEST_SUITE_P(Servers, SystemAudioPulseProtocol,
                         ::testing::ValuesIn(test::serverKindsWhere(test::offersOnlyPulseProtocol)),
                         test::ServerKindName());
INSTANTIATE_TEST_SUITE_P(Servers, SystemAudioGraph,
                         ::testing::ValuesIn(test::serverKindsWhere(test::offersPipeWireProtocol)),
                         test::ServerKindName());

}  // namespace
}  // namespace orvel
