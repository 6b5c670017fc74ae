// The sample ring's contract: all-or-nothing pushes, wrapping storage under growing
// positions, pops bounded by the backlog, and flush as a consumer operation.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "sample_ring.h"

namespace orvel {
namespace {

// The cases at the free-space boundary count back from the capacity, so they stay on it when the
// capacity changes; it must be at least 24000 samples, or kAll - 24000 wraps round.
constexpr std::size_t kAll = SampleRing::kCapacity;

// The values are consecutive whole numbers, so a sample's value tells its place in the block:
// ramp(3, 50.0f) gives 50, 51, 52.
std::vector<float> ramp(std::size_t count, float from) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), from);
  return values;
}

// Every slot of the ring's storage, the first first.
std::vector<float> storage(const SampleRing& ring) {
  std::vector<float> slots(kAll);
  for (std::size_t slot = 0; slot < kAll; ++slot) slots[slot] = ring.at(slot);
  return slots;
}

TEST(SampleRing, NewRingIsEmptyAndPopReturnsNothing) {
  auto ring = std::make_unique<SampleRing>();
  // The filler value shows whether pop wrote to the buffer although it returned 0.
  std::vector<float> out(480, -7.0f);
  EXPECT_EQ(ring->pop(out.data(), out.size()), 0u);
  EXPECT_EQ(ring->size(), 0u);
  EXPECT_EQ(ring->readPosition(), 0u);
  EXPECT_EQ(out[0], -7.0f);
}

TEST(SampleRing, PushIsAllOrNothingAtTheFreeSpaceBoundary) {
  struct Case {
    std::size_t queued;
    std::size_t block;
    bool accepted;
  };
  // An exact fit is accepted and one sample more is refused: 24000 samples go in on top of kAll -
  // 24000, but not on top of kAll - 23999. An empty block succeeds and changes nothing.
  const Case cases[] = {
      {0, kAll, true},
      {0, kAll + 1, false},
      {kAll, 1, false},
      {kAll - 24000, 24000, true},
      {kAll - 23999, 24000, false},
      {kAll - 1, 1, true},
      {kAll - 1, 2, false},
      {100, 0, true},
  };
  const auto block = ramp(kAll + 1, 1.0f);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queued " << c.queued << ", block " << c.block);
    auto ring = std::make_unique<SampleRing>();
    ASSERT_TRUE(ring->push(block.data(), c.queued));
    const std::vector<float> before = storage(*ring);
    EXPECT_EQ(ring->push(block.data(), c.block), c.accepted);
    EXPECT_EQ(ring->size(), c.queued + (c.accepted ? c.block : 0));
    // A refused push may leave no part of the block behind, so the position and each storage slot
    // are compared. On a new ring the write position equals the number queued.
    if (!c.accepted) {
      EXPECT_EQ(ring->writePosition(), c.queued);
      EXPECT_EQ(storage(*ring), before);
    }
  }
}

TEST(SampleRing, BlockAcrossTheStorageEndComesBackInOrder) {
  auto ring = std::make_unique<SampleRing>();
  std::vector<float> scratch(kAll);
  // This leaves the ring empty with both positions 100 slots short of the storage end. Of the next
  // 480 samples, the first 100 fill those slots and the other 380 go to the start.
  ASSERT_TRUE(ring->push(scratch.data(), kAll - 100));
  ASSERT_EQ(ring->pop(scratch.data(), kAll - 100), kAll - 100);
  const auto block = ramp(480, 1.0f);
  ASSERT_TRUE(ring->push(block.data(), block.size()));
  // Positions keep growing while the storage wraps to its first slots.
  EXPECT_EQ(ring->writePosition(), kAll - 100 + 480);
  EXPECT_EQ(ring->at(kAll), 101.0f);  // the first slot of the storage
  std::vector<float> out(480);
  // Asking for 1000 stays within the 480 elements of `out` because pop stops at the backlog.
  ASSERT_EQ(ring->pop(out.data(), 1000), 480u);
  EXPECT_EQ(out, block);
  EXPECT_EQ(ring->size(), 0u);
}

TEST(SampleRing, PopTakesAtMostTheBacklogOldestFirst) {
  struct Case {
    std::size_t queued;
    std::size_t max;
    std::size_t expected;
  };
  const Case cases[] = {{10, 4, 4}, {10, 10, 10}, {10, 11, 10}, {0, 5, 0}, {10, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "queued " << c.queued << ", max " << c.max);
    auto ring = std::make_unique<SampleRing>();
    const auto block = ramp(c.queued, 1.0f);
    ASSERT_TRUE(ring->push(block.data(), block.size()));
    // The spare element catches a write past the result: with 10 queued and a limit of 11, out[10]
    // must still be -1.
    std::vector<float> out(c.max + 1, -1.0f);
    EXPECT_EQ(ring->pop(out.data(), c.max), c.expected);
    for (std::size_t i = 0; i < c.expected; ++i) EXPECT_EQ(out[i], block[i]);
    EXPECT_EQ(out[c.expected], -1.0f);
    EXPECT_EQ(ring->size(), c.queued - c.expected);
  }
}

TEST(SampleRing, FlushDiscardsTheBacklogAndLaterPushesAreKept) {
  auto ring = std::make_unique<SampleRing>();
  const auto first = ramp(700, 1.0f);
  ASSERT_TRUE(ring->push(first.data(), first.size()));
  ring->flush();
  EXPECT_EQ(ring->size(), 0u);
  // Flush moves the read position up to the write position instead of setting both back to 0.
  EXPECT_EQ(ring->readPosition(), 700u);
  const auto second = ramp(3, 50.0f);
  ASSERT_TRUE(ring->push(second.data(), second.size()));
  std::vector<float> out(10);
  ASSERT_EQ(ring->pop(out.data(), out.size()), 3u);
  EXPECT_EQ(out[0], 50.0f);
  EXPECT_EQ(out[2], 52.0f);
}

// One producer and one consumer on different threads see every sample once, in order.
TEST(SampleRing, ProducerAndConsumerThreadsKeepOrderWithoutLoss) {
  auto ring = std::make_unique<SampleRing>();
  constexpr std::size_t kTotal = 400000;
  std::thread producer([&ring] {
    std::vector<float> block(333);
    for (std::size_t next = 0; next < kTotal;) {
      const std::size_t count = std::min(block.size(), kTotal - next);
      for (std::size_t i = 0; i < count; ++i) block[i] = static_cast<float>((next + i) % 65521);
      // `next` moves on only when the push succeeds. A refused block is built again with the same
      // values and retried, so a full ring delays the producer but loses nothing.
      if (ring->push(block.data(), count)) {
        next += count;
      } else {
        std::this_thread::yield();
      }
    }
  });
  // The size differs from the producer's 333, so pops and pushes do not share block boundaries.
  std::vector<float> out(517);
  std::size_t seen = 0;
  std::size_t mismatches = 0;
  while (seen < kTotal) {
    const std::size_t n = ring->pop(out.data(), out.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (out[i] != static_cast<float>((seen + i) % 65521)) ++mismatches;
    }
    seen += n;
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(seen, kTotal);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(ring->size(), 0u);
}

}  // namespace
}  // namespace orvel
