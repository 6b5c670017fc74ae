// The IO block fed with buffer lists directly: both layouts, the drop rule and the format
// rules.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "capture.h"
#include "simulated_platform.h"

namespace orvel {
namespace {

// Feeds buffer lists straight into Capture's static ioBlock on the test's own thread and then
// reads back the ring, the counters and the sticky format flag. A test sets the channel count
// first, because ioBlock judges each list against it, then delivers and checks. The platform is
// declared before the capture, which is constructed from it and so is also destroyed before it.
struct IOFixture : ::testing::Test {
  SimulatedPlatform platform;
  std::unique_ptr<Capture> capture = std::make_unique<Capture>(platform);

  void setChannels(std::uint32_t channels) { capture->channels = channels; }
  // Sized from the ring's current fill, so one pop empties it; nothing else writes to the ring
  // between the two calls.
  std::vector<float> drain() {
    std::vector<float> out(capture->ring.size());
    capture->ring.pop(out.data(), out.size());
    return out;
  }
  // The list only points into the by-value vector, which lives until ioBlock returns; the sample
  // memory stays the caller's.
  void deliver(std::vector<IOBuffer> buffers) {
    const IOBufferList list{static_cast<std::uint32_t>(buffers.size()), buffers.data()};
    Capture::ioBlock(capture.get(), &list);
  }
};

// Consecutive values make a swapped, lost or repeated sample show up in a comparison.
std::vector<float> ramp(std::size_t count, float start) {
  std::vector<float> v(count);
  std::iota(v.begin(), v.end(), start);
  return v;
}

TEST_F(IOFixture, InterleavedBufferReachesTheRingInOrder) {
  setChannels(2);
  auto samples = ramp(8, 1);
  // Two channels and 32 bytes: 8 floats, or 4 stereo frames.
  deliver({{2, 32, samples.data()}});
  EXPECT_EQ(capture->ring.writePosition(), 8u);
  EXPECT_EQ(drain(), samples);
  EXPECT_EQ(capture->callbacks.load(), 1u);
  EXPECT_GT(capture->lastCallbackMs.load(), 0);
  EXPECT_FALSE(capture->formatChanged.load());
}

TEST_F(IOFixture, PerChannelBuffersAreInterleaved) {
  setChannels(2);
  auto left = ramp(4, 100);
  auto right = ramp(4, 200);
  deliver({{1, 16, left.data()}, {1, 16, right.data()}});
  EXPECT_EQ(drain(), (std::vector<float>{100, 200, 101, 201, 102, 202, 103, 203}));
  EXPECT_FALSE(capture->formatChanged.load());
}

// A null list and a list of zero buffers both count and stamp the time, yet neither is held
// against the 2-channel format.
TEST_F(IOFixture, EmptyOrMissingBufferListCountsAsACallback) {
  setChannels(2);
  Capture::ioBlock(capture.get(), nullptr);
  deliver({});
  EXPECT_EQ(capture->callbacks.load(), 2u);
  EXPECT_GT(capture->lastCallbackMs.load(), 0);
  EXPECT_EQ(capture->ring.size(), 0u);
  EXPECT_FALSE(capture->formatChanged.load());
}

// The first delivery leaves 4 of 65536 samples free. Each later one brings 8, and the unchanged
// write position shows that not even the 4 that would fit are written. The drop counter goes up
// per invocation, not per sample.
TEST_F(IOFixture, InvocationThatDoesNotFitIsDroppedWhole) {
  setChannels(2);
  auto big = ramp(65536 - 4, 0);
  deliver({{2, static_cast<std::uint32_t>(big.size() * 4), big.data()}});
  ASSERT_EQ(capture->ring.size(), big.size());
  auto more = ramp(8, 0);  // 8 > 4 free
  deliver({{2, 32, more.data()}});
  EXPECT_EQ(capture->dropped.load(), 1u);
  EXPECT_EQ(capture->ring.writePosition(), big.size());
  auto left = ramp(4, 0), right = ramp(4, 0);  // 8 interleaved samples, 4 free
  deliver({{1, 16, left.data()}, {1, 16, right.data()}});
  EXPECT_EQ(capture->dropped.load(), 2u);
  EXPECT_EQ(capture->ring.writePosition(), big.size());
  EXPECT_EQ(capture->callbacks.load(), 3u);
  EXPECT_FALSE(capture->formatChanged.load());
}

// A single oversized buffer is a drop, not a format change, unlike per-channel buffers that add up
// to more than 65536 samples.
TEST_F(IOFixture, OneBufferLargerThanTheRingIsAlwaysDropped) {
  setChannels(1);
  std::vector<float> huge(65537, 0.5f);
  deliver({{1, static_cast<std::uint32_t>(huge.size() * 4), huge.data()}});
  EXPECT_EQ(capture->dropped.load(), 1u);
  EXPECT_EQ(capture->ring.size(), 0u);
  EXPECT_FALSE(capture->formatChanged.load());
}

// Buffer lists against a 2-channel tap format: what contradicts it sets the flag and adds
// nothing; a single buffer is taken for its whole samples whatever its size.
struct Contradiction {
  const char* name;
  std::vector<IOBuffer> buffers;
  bool flagged;
  // Expected write position in samples, not frames: 12 bytes give 3, and 18 bytes give 4 with the
  // last 2 bytes ignored.
  std::uint64_t queued;
};

TEST_F(IOFixture, BufferListsThatContradictTheFormat) {
  static float a[16] = {}, b[16] = {}, d[16] = {};
  // 40000 floats cover the largest size below, 160000 bytes. Two such buffers make 80000 samples
  // and are flagged; two of 131072 bytes make 32768 each, exactly 65536.
  static std::vector<float> wide(40000, 0.0f);
  const std::vector<Contradiction> cases = {
      {"one buffer, three channels", {{3, 24, a}}, true, 0},
      {"one buffer, one channel", {{1, 16, a}}, true, 0},
      {"one buffer, null data", {{2, 16, nullptr}}, false, 0},
      {"one buffer, part of a frame", {{2, 12, a}}, false, 3},
      {"one buffer, bytes not whole samples", {{2, 18, a}}, false, 4},
      {"one buffer, no bytes", {{2, 0, a}}, false, 0},
      {"three per-channel buffers", {{1, 16, a}, {1, 16, b}, {1, 16, d}}, true, 0},
      {"second buffer null", {{1, 16, a}, {1, 16, nullptr}}, true, 0},
      {"first buffer null", {{1, 16, nullptr}, {1, 16, b}}, true, 0},
      {"unequal per-channel sizes", {{1, 16, a}, {1, 12, b}}, true, 0},
      {"second buffer larger", {{1, 12, a}, {1, 16, b}}, true, 0},
      {"more than 65536 samples across buffers",
       {{1, 160000, wide.data()}, {1, 160000, wide.data()}},
       true,
       0},
      {"exactly 65536 samples across buffers",
       {{1, 131072, wide.data()}, {1, 131072, wide.data()}},
       false,
       65536},
  };
  for (const Contradiction& c : cases) {
    // A new Capture for each case, since the flag, the counters and the queued samples would carry
    // over.
    auto capture2 = std::make_unique<Capture>(platform);
    capture2->channels = 2;
    const IOBufferList list{static_cast<std::uint32_t>(c.buffers.size()), c.buffers.data()};
    Capture::ioBlock(capture2.get(), &list);
    EXPECT_EQ(capture2->formatChanged.load(), c.flagged) << c.name;
    EXPECT_EQ(capture2->ring.writePosition(), c.queued) << c.name;
    EXPECT_EQ(capture2->callbacks.load(), 1u) << c.name;
    // Contradicting lists raise the flag without counting as drops.
    EXPECT_EQ(capture2->dropped.load(), 0u) << c.name;
  }
}

TEST_F(IOFixture, FlagStaysSetForTheRestOfTheCycle) {
  setChannels(2);
  static float a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // One channel where two are expected: flagged and not queued, so the 8 samples found at the end
  // come from the second delivery alone.
  deliver({{1, 32, a}});
  ASSERT_TRUE(capture->formatChanged.load());
  deliver({{2, 32, a}});
  EXPECT_TRUE(capture->formatChanged.load());
  EXPECT_EQ(capture->ring.size(), 8u);  // matching input still flows
}

// Channel ch holds ch * 10 to ch * 10 + 2, so each output value names its source: out[9] is frame
// 1 of channel 1, which is 11.
TEST_F(IOFixture, EightPerChannelBuffersInterleaveFrameByFrame) {
  setChannels(8);
  std::vector<std::vector<float>> planes;
  std::vector<IOBuffer> buffers;
  for (int ch = 0; ch < 8; ++ch) planes.push_back(ramp(3, static_cast<float>(ch * 10)));
  for (auto& plane : planes) buffers.push_back({1, 12, plane.data()});
  deliver(buffers);
  const auto out = drain();
  ASSERT_EQ(out.size(), 24u);
  for (int frame = 0; frame < 3; ++frame)
    for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(out[frame * 8 + ch], ch * 10 + frame);
}

}  // namespace
}  // namespace orvel
