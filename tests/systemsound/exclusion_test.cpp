// Exclusion end to end: a real process tree, simulated audio clients for some of its
// members and for outsiders, each with its own tone; the stream holds only the outsiders.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "child_process.h"
#include "tone.h"

namespace orvel {
namespace {

constexpr double kOutsiderA = 440, kOutsiderB = 550;       // the test and its parent
constexpr double kRoot = 660, kChild = 770, kLate = 1210;  // the excluded tree
constexpr std::size_t kBlock = 2400;                       // 50 ms of stereo frames

double level(const std::vector<float>& frames, std::size_t block, double frequency) {
  return test::toneAmplitude(frames.data() + block * kBlock * 2, kBlock, 2, frequency, 48000);
}

TEST(Exclusion, TreeIsLeftOutAndALateMemberIsExcludedAfterOneRestart) {
  test::ChildProcess tree({ORVEL_PROCESS_TREE, "2"}, {});
  ASSERT_TRUE(tree.waitForOutputBytes(1, 10000));
  std::vector<std::string> pids;
  for (int i = 0; i < 500 && pids.size() < 3; ++i) {
    pids = test::lines(tree.output());
    if (pids.size() < 3 || tree.output().back() != '\n') {
      pids.clear();
      tree.waitForOutputBytes(tree.outputSize() + 1, 20);
    }
  }
  ASSERT_EQ(pids.size(), 3u);
  const std::string& root = pids[0];
  const std::string& grandchild = pids[2];
  const auto tone = [](int object, const std::string& pid, double frequency) {
    return "process " + std::to_string(object) + " " + pid + " " + std::to_string(frequency) +
           " 0.2; ";
  };
  const std::string scenario = tone(1, std::to_string(getpid()), kOutsiderA) +
                               tone(2, std::to_string(getppid()), kOutsiderB) +
                               tone(3, root, kRoot) + tone(4, pids[1], kChild) + "at 1250 " +
                               tone(5, grandchild, kLate);
  test::ChildProcess mode({ORVEL_AUDIO_SIMULATED, "--system-audio", "--exclude-tree", root},
                          {"ORVEL_SIMULATION=" + scenario});

  ASSERT_TRUE(mode.waitForError(
      [](const std::string& e) { return e.find("\"restarted\"") != std::string::npos; }, 15000))
      << mode.error();
  // Once the next cycle streams (its tap built while the grandchild lived), the excluded
  // grandchild exits: no restart for that.
  ASSERT_TRUE(mode.waitForOutputBytes(mode.outputSize() + 48000 * 8 / 4, 15000));
  const std::size_t atRestart = mode.outputSize();
  ASSERT_EQ(::kill(std::stoi(grandchild), SIGKILL), 0);
  ASSERT_TRUE(mode.waitForOutputBytes(atRestart + 48000 * 8 * 3 / 2, 15000));
  EXPECT_EQ(mode.finish(), 0);
  EXPECT_EQ(mode.error(),
            "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":48000.0,\"type\":\"ready\"}\n"
            "{\"dropped\":0,\"reason\":\"exclusions\",\"type\":\"restarted\"}\n");

  const std::vector<float> frames = test::floats(mode.output());
  ASSERT_EQ(mode.output().size() % 8, 0u);
  const std::size_t blocks = frames.size() / 2 / kBlock;
  ASSERT_GT(blocks, 40u);
  std::size_t lateBlocks = 0;
  std::size_t lastLateBlock = 0;
  // The first and last block may hold a resampler ramp; judge the ones in between.
  for (std::size_t b = 1; b + 1 < blocks; ++b) {
    // The block holding the restart has a short gap and a phase jump, hence the margin.
    EXPECT_GT(level(frames, b, kOutsiderA), 0.08) << "block " << b;
    EXPECT_GT(level(frames, b, kOutsiderB), 0.08) << "block " << b;
    EXPECT_LT(level(frames, b, kRoot), 0.02) << "block " << b;
    EXPECT_LT(level(frames, b, kChild), 0.02) << "block " << b;
    if (level(frames, b, kLate) > 0.1) {
      ++lateBlocks;
      lastLateBlock = b;
    }
  }
  // The late member was heard until the re-query caught it (every half second), then never
  // again; generous bounds, the assertion is about the order, not the speed.
  EXPECT_GT(lateBlocks, 0u);
  EXPECT_LE(lateBlocks, 30u);
  EXPECT_LT(lastLateBlock + 25, blocks);
  tree.finish();
}

}  // namespace
}  // namespace orvel
