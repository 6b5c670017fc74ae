// Exclusion end to end: a real process tree, simulated audio clients for some of its
// members and for outsiders, each with its own tone; the stream holds only the outsiders.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "mode_run.h"
#include "tone.h"

namespace orvel {
namespace {

using test::milliseconds;

constexpr double kOutsiderA = 440, kOutsiderB = 550;       // the test and its parent
constexpr double kRoot = 660, kChild = 770, kLate = 1210;  // the excluded tree
constexpr std::size_t kBlock = 2400;                       // 50 ms of stereo frames
constexpr milliseconds kLong{15000};
const std::string kReady =
    "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":48000.0,\"type\":\"ready\"}\n";
const std::string kRestartedForExclusions =
    "{\"dropped\":0,\"reason\":\"exclusions\",\"type\":\"restarted\"}\n";

double level(const std::vector<float>& frames, std::size_t block, double frequency) {
  return test::toneAmplitude(frames.data() + block * kBlock * 2, kBlock, 2, frequency, 48000);
}

std::size_t blocksOf(const std::vector<float>& frames) {
  return frames.size() / 2 / kBlock;
}

std::string tone(int object, int pid, double frequency) {
  return "process " + std::to_string(object) + " " + std::to_string(pid) + " " +
         std::to_string(frequency) + " 0.2; ";
}

std::string outsiders() {
  return tone(1, getpid(), kOutsiderA) + tone(2, getppid(), kOutsiderB);
}

// The mode with the chain's root as the root of the excluded tree.
test::ChildProcess startExcluding(int root, const std::string& scenario) {
  return test::startSimulated(scenario, {"--system-audio", "--exclude-tree", std::to_string(root)});
}

TEST(Exclusion, TreeIsLeftOutAndALateMemberIsExcludedAfterOneRestart) {
  test::ProcessChain tree(2);
  ASSERT_EQ(tree.pids.size(), 3u);
  const int grandchild = tree.pids[2];
  test::ChildProcess mode = startExcluding(
      tree.pids[0], outsiders() + tone(3, tree.pids[0], kRoot) + tone(4, tree.pids[1], kChild) +
                        "at 1250 " + tone(5, grandchild, kLate));

  ASSERT_TRUE(test::pumpLines(mode, 2, kLong)) << mode.errors();
  // Once the next cycle streams (its tap built while the grandchild lived), the excluded
  // grandchild exits: no restart for that.
  ASSERT_TRUE(test::pumpOutput(mode, mode.output().size() + 48000 * 8 / 4, kLong));
  const std::size_t atRestart = mode.output().size();
  ASSERT_EQ(::kill(grandchild, SIGKILL), 0);
  ASSERT_TRUE(test::pumpOutput(mode, atRestart + 48000 * 8 * 3 / 2, kLong));
  EXPECT_EQ(mode.finish(kLong).exitStatus, 0);
  EXPECT_EQ(mode.errors(), kReady + kRestartedForExclusions);

  const std::vector<float> frames = test::floats(mode.output());
  ASSERT_EQ(mode.output().size() % 8, 0u);
  const std::size_t blocks = blocksOf(frames);
  ASSERT_GT(blocks, 40u);
  std::size_t lateBlocks = 0;
  std::size_t lastLateBlock = 0;
  std::size_t quietOutsiderBlocks = 0;
  // The first and last block may hold a resampler ramp; judge the ones in between.
  for (std::size_t b = 1; b + 1 < blocks; ++b) {
    // Where the restart joins two cycles the tones jump in phase, which can cancel much of
    // a tone in the one or two blocks around the seam.
    if (level(frames, b, kOutsiderA) < 0.15 || level(frames, b, kOutsiderB) < 0.15)
      ++quietOutsiderBlocks;
    EXPECT_LT(level(frames, b, kRoot), 0.02) << "block " << b;
    EXPECT_LT(level(frames, b, kChild), 0.02) << "block " << b;
    if (level(frames, b, kLate) > 0.1) {
      ++lateBlocks;
      lastLateBlock = b;
    }
  }
  EXPECT_LE(quietOutsiderBlocks, 2u);
  // The late member was heard until the re-query caught it (every half second), then never
  // again; generous bounds, the assertion is about the order, not the speed.
  EXPECT_GT(lateBlocks, 0u);
  EXPECT_LE(lateBlocks, 30u);
  EXPECT_LT(lastLateBlock + 25, blocks);
}

// The root exits while streaming: its child is re-parented and leaves the tree, which only
// shrinks the list. No restart, and the tap built with the child keeps it out.
TEST(Exclusion, RootThatVanishesWhileStreamingRestartsNothing) {
  test::ProcessChain tree(1);
  ASSERT_EQ(tree.pids.size(), 2u);
  test::ChildProcess mode = startExcluding(
      tree.pids[0], outsiders() + tone(3, tree.pids[0], kRoot) + tone(4, tree.pids[1], kChild));
  ASSERT_TRUE(test::pumpOutput(mode, 48000 * 8 / 2, kLong));
  tree.process.signal(SIGKILL);
  ASSERT_EQ(tree.process.wait(kLong), 128 + SIGKILL);
  // Three re-queries of the list, at least, after the root went.
  ASSERT_TRUE(test::pumpOutput(mode, mode.output().size() + 48000 * 8 * 2, kLong));
  EXPECT_EQ(mode.finish(kLong).exitStatus, 0);
  EXPECT_EQ(mode.errors(), kReady);
  const std::vector<float> frames = test::floats(mode.output());
  for (std::size_t b = 1; b + 1 < blocksOf(frames); ++b) {
    EXPECT_GT(level(frames, b, kOutsiderA), 0.15) << "block " << b;
    EXPECT_LT(level(frames, b, kChild), 0.02) << "block " << b;
  }
}

// The first list query fails, so the first tap excludes nothing and the tree is heard; once
// the query works again, the re-query finds the members as new and the mode restarts.
TEST(Exclusion, TreeMissedByAFailedListQueryIsCaughtByTheReQuery) {
  test::ProcessChain tree(1);
  ASSERT_EQ(tree.pids.size(), 2u);
  test::ChildProcess mode =
      startExcluding(tree.pids[0], "fail process-list-size -1; at 600 pass process-list-size; " +
                                       outsiders() + tone(4, tree.pids[1], kChild));
  ASSERT_TRUE(test::pumpLines(mode, 2, kLong)) << mode.errors();
  ASSERT_TRUE(test::pumpOutput(mode, mode.output().size() + 48000 * 8, kLong));
  EXPECT_EQ(mode.finish(kLong).exitStatus, 0);
  EXPECT_EQ(mode.errors(), kReady + kRestartedForExclusions);
  const std::vector<float> frames = test::floats(mode.output());
  const std::size_t blocks = blocksOf(frames);
  ASSERT_GT(blocks, 25u);
  // Heard at first, gone for the last second.
  EXPECT_GT(level(frames, 2, kChild), 0.15);
  for (std::size_t b = blocks - 19; b + 1 < blocks; ++b)
    EXPECT_LT(level(frames, b, kChild), 0.02) << "block " << b;
}

}  // namespace
}  // namespace orvel
