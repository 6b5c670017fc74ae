// The mixer of stream recordings: each recording lands on the monitor's timeline where it was
// placed, what comes too late for a block is dropped, recordings add up, released slots are
// drained and reused, and a changed device reaches the capture as a format change.
#include "tap_mixer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "capture.h"
#include "simulated_platform.h"

namespace orvel {
namespace {

using platform::TapMixer;

constexpr std::size_t kBlock = TapMixer::kBlockFrames;

// Every block the mixer hands on, as left-channel samples.
struct Blocks {
  std::vector<std::vector<float>> left;
  static void take(void* context, const IOBufferList* input) {
    auto& blocks = *static_cast<Blocks*>(context);
    ASSERT_EQ(input->numberBuffers, 1u);
    ASSERT_EQ(input->buffers[0].numberChannels, 2u);
    ASSERT_EQ(input->buffers[0].dataByteSize, kBlock * 8);
    const float* samples = static_cast<const float*>(input->buffers[0].data);
    std::vector<float> left(kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) {
      left[i] = samples[2 * i];
      EXPECT_EQ(samples[2 * i + 1], samples[2 * i]);
    }
    blocks.left.push_back(left);
  }
};

std::vector<float> constant(std::size_t frames, float value) {
  return std::vector<float>(frames * 2, value);
}

// How many samples of a block from `from` on equal `value`.
std::size_t run(const std::vector<float>& block, std::size_t from, float value) {
  std::size_t n = 0;
  while (from + n < block.size() && block[from + n] == value) ++n;
  return n;
}

TEST(TapMixer, ARecordingSitsWhereItWasPlaced) {
  TapMixer mixer(0);
  Blocks blocks;
  mixer.attach(&Blocks::take, &blocks);
  const int slot = mixer.claim(100);
  ASSERT_GE(slot, 0);
  ASSERT_TRUE(mixer.push(slot, constant(kBlock, 0.5f).data(), kBlock));
  mixer.advanceClock(2 * kBlock);
  mixer.mixAvailable();
  ASSERT_EQ(blocks.left.size(), 2u);
  EXPECT_EQ(run(blocks.left[0], 0, 0.0f), 100u);
  EXPECT_EQ(run(blocks.left[0], 100, 0.5f), kBlock - 100);
  EXPECT_EQ(run(blocks.left[1], 0, 0.5f), 100u);
  EXPECT_EQ(run(blocks.left[1], 100, 0.0f), kBlock - 100);
  EXPECT_EQ(mixer.blocks(), 2u);
}

TEST(TapMixer, TheClockLessTheDelayDecidesWhichBlocksAreMixed) {
  TapMixer mixer(kBlock / 2);
  Blocks blocks;
  mixer.attach(&Blocks::take, &blocks);
  mixer.advanceClock(kBlock);
  mixer.mixAvailable();
  EXPECT_EQ(blocks.left.size(), 0u);
  mixer.advanceClock(kBlock / 2);
  mixer.mixAvailable();
  EXPECT_EQ(blocks.left.size(), 1u);
  mixer.advanceClock(3 * kBlock);
  mixer.mixAvailable();
  EXPECT_EQ(blocks.left.size(), 4u);
}

TEST(TapMixer, LateSamplesAreDroppedAndRecordingsAddUp) {
  TapMixer mixer(0);
  Blocks blocks;
  mixer.attach(&Blocks::take, &blocks);
  const int late = mixer.claim(0);
  const int onTime = mixer.claim(kBlock);
  ASSERT_NE(late, onTime);
  mixer.advanceClock(kBlock);
  mixer.mixAvailable();  // block 0: nothing has come yet
  // Block 0's share of the late recording comes now, with block 1's.
  ASSERT_TRUE(mixer.push(late, constant(2 * kBlock, 0.25f).data(), 2 * kBlock));
  ASSERT_TRUE(mixer.push(onTime, constant(kBlock, 0.5f).data(), kBlock));
  mixer.advanceClock(kBlock);
  mixer.mixAvailable();
  ASSERT_EQ(blocks.left.size(), 2u);
  EXPECT_EQ(run(blocks.left[0], 0, 0.0f), kBlock);
  EXPECT_EQ(run(blocks.left[1], 0, 0.75f), kBlock);
}

// A recording further behind the monitor than the delay goes on at the first block no pass
// has mixed, whole, instead of having every frame skipped as too late.
TEST(TapMixer, ARecordingThatFellBehindGoesOnWhereNoPassHasMixedYet) {
  TapMixer mixer(kBlock);
  Blocks blocks;
  mixer.attach(&Blocks::take, &blocks);
  const int slot = mixer.claim(0);
  ASSERT_TRUE(mixer.push(slot, constant(kBlock, 0.5f).data(), kBlock));
  EXPECT_EQ(mixer.placement(kBlock), static_cast<std::int64_t>(kBlock));
  mixer.advanceClock(3 * kBlock);
  mixer.mixAvailable();  // blocks 0 and 1
  ASSERT_EQ(blocks.left.size(), 2u);
  EXPECT_EQ(run(blocks.left[0], 0, 0.5f), kBlock);
  // The recording's next frames belong to block 1, which is gone.
  const std::int64_t at = mixer.placement(kBlock);
  EXPECT_EQ(at, static_cast<std::int64_t>(2 * kBlock));
  mixer.release(slot);
  const int moved = mixer.claim(at);
  ASSERT_GE(moved, 0);
  ASSERT_TRUE(mixer.push(moved, constant(kBlock, 0.25f).data(), kBlock));
  mixer.advanceClock(kBlock);
  mixer.mixAvailable();
  ASSERT_EQ(blocks.left.size(), 3u);
  EXPECT_EQ(run(blocks.left[1], 0, 0.0f), kBlock);
  EXPECT_EQ(run(blocks.left[2], 0, 0.25f), kBlock);
}

TEST(TapMixer, AReleasedSlotIsDrainedThenReused) {
  TapMixer mixer(0);
  Blocks blocks;
  mixer.attach(&Blocks::take, &blocks);
  const int slot = mixer.claim(0);
  ASSERT_TRUE(mixer.push(slot, constant(kBlock + 10, 0.5f).data(), kBlock + 10));
  mixer.release(slot);
  EXPECT_NE(mixer.claim(0), slot) << "still holding samples";
  mixer.advanceClock(kBlock);
  mixer.mixAvailable();
  EXPECT_NE(mixer.claim(0), slot) << "ten frames left";
  mixer.advanceClock(kBlock);
  mixer.mixAvailable();
  ASSERT_EQ(blocks.left.size(), 2u);
  EXPECT_EQ(run(blocks.left[1], 0, 0.5f), 10u);
  EXPECT_EQ(mixer.claim(5 * kBlock), slot);
}

TEST(TapMixer, AFullSlotRefusesWholeChunksAndEverySlotCanBeTaken) {
  TapMixer mixer(0);
  const int slot = mixer.claim(0);
  const std::size_t room = SampleRing::kCapacity / 2;
  EXPECT_FALSE(mixer.push(slot, constant(room + 1, 0.1f).data(), room + 1));
  EXPECT_TRUE(mixer.push(slot, constant(room, 0.1f).data(), room));
  for (std::size_t i = 1; i < TapMixer::kSlots; ++i) EXPECT_GE(mixer.claim(0), 0);
  EXPECT_EQ(mixer.claim(0), -1);
}

TEST(TapMixer, AChangedDeviceIsAFormatChangeToTheCapture) {
  SimulatedPlatform platform;  // never asked for anything: the mixer feeds the capture
  Capture capture(platform);
  capture.channels = 2;
  TapMixer mixer(0);
  mixer.attach(&Capture::ioBlock, &capture);
  mixer.advanceClock(kBlock);
  mixer.mixAvailable();
  EXPECT_EQ(capture.ring.size(), 2 * kBlock);
  EXPECT_FALSE(capture.formatChanged.load());
  mixer.deviceChanged();
  mixer.mixAvailable();
  EXPECT_TRUE(capture.formatChanged.load());
  EXPECT_EQ(capture.callbacks.load(), 2u) << "a sign of life all the same";
  EXPECT_EQ(capture.ring.size(), 2 * kBlock);
}

TEST(TapMixer, TheThreadMixesAsTheClockAdvancesAndStopsWhenAsked) {
  SimulatedPlatform platform;
  Capture capture(platform);
  capture.channels = 2;
  TapMixer mixer(0);
  mixer.attach(&Capture::ioBlock, &capture);
  mixer.start();
  mixer.advanceClock(10 * kBlock);
  for (int i = 0; i < 400 && mixer.blocks() < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  mixer.stop();
  EXPECT_EQ(mixer.blocks(), 10u);
  EXPECT_EQ(capture.callbacks.load(), 10u);
  mixer.advanceClock(kBlock);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(capture.callbacks.load(), 10u) << "no block after stop";
}

}  // namespace
}  // namespace orvel
