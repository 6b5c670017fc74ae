// Endpoint semantics: play blocks queued all or nothing, volume, flush and its handshake,
// the callbacks' bookkeeping, microphone overflow and notifications. First on an endpoint
// whose callbacks the test calls itself, then through virtual devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "endpoint.h"
#include "engine_rig.h"

namespace orvel::testing {
namespace {

const std::string kBehind = "Playback fell behind; restart the conversation.";

std::unique_ptr<Endpoint> outputEndpoint() {
  return std::make_unique<Endpoint>("native:out:x", false);
}

// Runs the data callback the way the library does, through the device's user data.
void callBack(Endpoint& endpoint, float* output, const float* input, ma_uint32 frames) {
  ma_device device{};
  device.pUserData = &endpoint;
  Endpoint::audio(&device, output, input, frames);
}

// From the start of the ring's storage, and across its end, where the block wraps to the
// first slots.
TEST(EndpointAppend, ConvertsSixteenBitSamplesToFloat) {
  const std::vector<std::int16_t> samples = {-32768, 32767, 0, 1, -1, 16384, -16384};
  const std::vector<float> expected = {
      -1.0f, 0.999969482421875f, 0.0f, 3.0517578125e-05f, -3.0517578125e-05f, 0.5f, -0.5f};
  for (const std::size_t start : {std::size_t{0}, SampleRing::kCapacity - 3}) {
    SCOPED_TRACE(::testing::Message() << "from position " << start);
    auto endpoint = outputEndpoint();
    std::vector<float> before(start);
    ASSERT_TRUE(endpoint->ring.push(before.data(), before.size()));
    ASSERT_EQ(endpoint->ring.pop(before.data(), before.size()), start);
    endpoint->append(samples.data(), samples.size());
    std::vector<float> out(samples.size() + 1);
    ASSERT_EQ(endpoint->ring.pop(out.data(), out.size()), samples.size());
    out.pop_back();
    EXPECT_EQ(out, expected);
  }
}

TEST(EndpointAppend, BlockIsQueuedWholeOrRefusedWithNothingQueued) {
  struct Case {
    std::size_t queued;
    std::size_t block;
    bool accepted;
  };
  constexpr std::size_t kAll = SampleRing::kCapacity;
  const Case cases[] = {{0, 24000, true},
                        {kAll - 24000, 24000, true},
                        {kAll - 23999, 24000, false},
                        {kAll - 1, 1, true},
                        {kAll, 1, false},
                        {kAll - 5000, 5001, false}};
  const std::vector<std::int16_t> block(24000, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "queued " << c.queued << ", block " << c.block);
    auto endpoint = outputEndpoint();
    std::vector<float> earlier(c.queued, 0.125f);
    ASSERT_TRUE(endpoint->ring.push(earlier.data(), earlier.size()));
    EXPECT_EQ(failure([&] { endpoint->append(block.data(), c.block); }), c.accepted ? "" : kBehind);
    EXPECT_EQ(endpoint->ring.writePosition(), c.queued + (c.accepted ? c.block : 0));
    if (c.queued > 0) {
      float oldest = 0.0f;
      endpoint->ring.pop(&oldest, 1);
      EXPECT_EQ(oldest, 0.125f);
    }
  }
}

// The device thread must never see part of a block: it would play it, run dry and play
// silence in the middle of the block. A consumer spinning on the ring watches every
// position the command thread publishes while whole seconds are queued.
TEST(EndpointAppend, DeviceThreadSeesOnlyWholeBlocks) {
  auto endpoint = outputEndpoint();
  const std::vector<std::int16_t> second(24000, 1000);
  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread device([&] {
    std::vector<float> out(24000);
    while (!done.load()) {
      const std::uint64_t queued = endpoint->ring.size();
      if (queued % 24000 != 0) partial.fetch_add(1);
      if (queued >= 24000) endpoint->ring.pop(out.data(), 24000);
    }
  });
  for (int appended = 0; appended < 100;) {
    if (endpoint->ring.size() <= SampleRing::kCapacity - 24000) {
      endpoint->append(second.data(), second.size());
      ++appended;
    } else {
      std::this_thread::yield();
    }
  }
  done.store(true);
  device.join();
  EXPECT_EQ(partial.load(), 0);
}

TEST(EndpointVolume, IsClampedToZeroThroughOne) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float gain;
    float stored;
  } cases[] = {{-0.5f, 0.0f},
               {3.0f, 1.0f},
               {0.25f, 0.25f},
               {0.0f, 0.0f},
               {1.0f, 1.0f},
               {inf, 1.0f},
               {-inf, 0.0f},
               {1.0000001f, 1.0f},
               // Not a number cannot be compared; silence is the safe reading.
               {std::numeric_limits<float>::quiet_NaN(), 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gain);
    auto endpoint = outputEndpoint();
    endpoint->setVolume(c.gain);
    EXPECT_EQ(endpoint->volume.load(), c.stored);
  }
}

TEST(EndpointOutputCallback, PlaysQueuedSamplesAtTheVolumeAndFillsAnUnderrunWithSilence) {
  const struct {
    std::size_t queued;
    float gain;
  } cases[] = {{0, 1.0f}, {100, 1.0f}, {480, 0.5f}, {1000, 0.25f}, {300, 0.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.queued << " queued at gain " << c.gain);
    auto endpoint = outputEndpoint();
    std::vector<std::int16_t> block(c.queued);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i * 7);
    if (!block.empty()) endpoint->append(block.data(), block.size());
    // Set after queuing: the gain applies to samples already queued.
    endpoint->setVolume(c.gain);
    std::vector<float> out(480, 9.0f);
    callBack(*endpoint, out.data(), nullptr, 480);
    for (std::size_t i = 0; i < 480; ++i) {
      const float expected =
          i < c.queued ? static_cast<float>(i * 7) * 3.0517578125e-05f * c.gain : 0.0f;
      ASSERT_EQ(out[i], expected) << "sample " << i;
    }
    EXPECT_EQ(endpoint->ring.size(), c.queued > 480 ? c.queued - 480 : 0u);
    EXPECT_EQ(endpoint->callbacks.load(), 1u);
    EXPECT_GT(endpoint->lastCallbackMs.load(), 0);
  }
}

TEST(EndpointOutputCallback, RequestsOfAnySizeTakeTheQueueInOrder) {
  // A server may ask for what its stream lacks rather than for whole periods: PipeWire's asks
  // for 258 samples at a time.
  auto endpoint = outputEndpoint();
  std::vector<std::int16_t> block(600);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i + 1);
  endpoint->append(block.data(), block.size());
  std::vector<float> played;
  for (const ma_uint32 request : {258u, 258u, 1u, 257u}) {
    std::vector<float> out(request, 9.0f);
    callBack(*endpoint, out.data(), nullptr, request);
    played.insert(played.end(), out.begin(), out.end());
  }
  ASSERT_EQ(played.size(), 774u);
  for (std::size_t i = 0; i < played.size(); ++i) {
    const float expected = i < 600 ? static_cast<float>(i + 1) * 3.0517578125e-05f : 0.0f;
    ASSERT_EQ(played[i], expected) << "sample " << i;
  }
  EXPECT_EQ(endpoint->callbacks.load(), 4u);
}

TEST(EndpointOutputCallback, PendingFlushDiscardsTheQueueBeforePlaying) {
  auto endpoint = outputEndpoint();
  const std::vector<std::int16_t> block(2000, 8000);
  endpoint->append(block.data(), block.size());
  endpoint->flushRequested.store(true);
  std::vector<float> out(480, 9.0f);
  callBack(*endpoint, out.data(), nullptr, 480);
  EXPECT_EQ(out, std::vector<float>(480, 0.0f));
  EXPECT_FALSE(endpoint->flushRequested.load());
  EXPECT_EQ(endpoint->ring.size(), 0u);
}

TEST(EndpointInputCallback, QueuesCapturedBlocksAndFailsWhenOneDoesNotFit) {
  Endpoint endpoint("native:in:x", true);
  std::vector<float> block(480, 0.5f);
  callBack(endpoint, nullptr, block.data(), 480);
  EXPECT_EQ(endpoint.ring.size(), 480u);
  EXPECT_FALSE(endpoint.failed.load());
  std::vector<float> filler(SampleRing::kCapacity - 480 - 479, 0.0f);
  ASSERT_TRUE(endpoint.ring.push(filler.data(), filler.size()));
  callBack(endpoint, nullptr, block.data(), 480);
  EXPECT_TRUE(endpoint.failed.load());
  EXPECT_EQ(endpoint.ring.size(), SampleRing::kCapacity - 479);
  EXPECT_EQ(endpoint.callbacks.load(), 2u);
}

TEST(EndpointNotification, OnlyStoppedAndReroutedAreFailures) {
  const struct {
    ma_device_notification_type type;
    bool fails;
  } cases[] = {{ma_device_notification_type_started, false},
               {ma_device_notification_type_stopped, true},
               {ma_device_notification_type_rerouted, true},
               {ma_device_notification_type_interruption_began, false},
               {ma_device_notification_type_interruption_ended, false},
               {ma_device_notification_type_unlocked, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    Endpoint endpoint("native:in:x", true);
    ma_device device{};
    device.pUserData = &endpoint;
    ma_device_notification notification{};
    notification.pDevice = &device;
    notification.type = c.type;
    Endpoint::notification(&notification);
    EXPECT_EQ(endpoint.failed.load(), c.fails);
  }
}

TEST(EndpointFlush, ReturnsOnceTheCallbackHasDiscardedTheQueue) {
  auto endpoint = outputEndpoint();
  const std::vector<std::int16_t> block(24000, 100);
  endpoint->append(block.data(), block.size());
  std::atomic<bool> done{false};
  std::thread device([&] {
    std::vector<float> out(480);
    while (!done.load()) {
      endpoint->process(out.data(), nullptr, 480);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string message = failure([&] { endpoint->requestFlush(); });
  done.store(true);
  device.join();
  EXPECT_EQ(message, "");
  EXPECT_FALSE(endpoint->flushRequested.load());
  EXPECT_EQ(endpoint->ring.size(), 0u);
}

TEST(EndpointFlush, WithoutCallbacksRaisesAfter750MillisecondsAndStaysPending) {
  TestClock clock;
  auto endpoint = outputEndpoint();
  const std::vector<std::int16_t> block(1000, 100);
  endpoint->append(block.data(), block.size());
  clock.run(8.0);
  const std::int64_t begin = TestClock::nowMs();
  EXPECT_EQ(failure([&] { endpoint->requestFlush(); }), "Output stopped responding.");
  EXPECT_GE(TestClock::nowMs() - begin, 750);
  EXPECT_TRUE(endpoint->flushRequested.load());
  EXPECT_EQ(endpoint->ring.size(), 1000u);
  // A callback that comes back later still carries out the flush.
  std::vector<float> out(480, 9.0f);
  endpoint->process(out.data(), nullptr, 480);
  EXPECT_FALSE(endpoint->flushRequested.load());
  EXPECT_EQ(endpoint->ring.size(), 0u);
  EXPECT_EQ(out[0], 0.0f);
}

// Through a running virtual output: what the device plays is exactly the queued audio at
// the endpoint's volume, and a flush cuts a queued second short.
class LiveOutput : public ::testing::Test {
 protected:
  LiveOutput() : rig(1, 1) { rig.startWith(1, 1); }

  Endpoint& output() { return rig.engine->output(rig.out(1).key()); }

  // Waits (bounded) until the device has played `count` samples after `from`.
  std::vector<float> playedAfter(std::size_t from, std::size_t count) {
    eventually([&] { return rig.out(1).played().size() >= from + count; });
    return rig.out(1).played();
  }

  EngineRig rig;
};

TEST_F(LiveOutput, DevicePlaysTheQueuedSamplesInOrderAtTheVolume) {
  rig.clock.run(4.0);
  std::vector<std::int16_t> block(2400);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>(i + 1);
  output().setVolume(0.25f);
  const std::size_t before = rig.out(1).played().size();
  output().append(block.data(), block.size());
  // Silence may come first (the device keeps its own pace); the block follows it whole.
  std::vector<float> played;
  std::ptrdiff_t start = -1;
  eventually([&] {
    played = rig.out(1).played();
    const auto first = std::find_if(played.begin() + static_cast<std::ptrdiff_t>(before),
                                    played.end(), [](float v) { return v != 0.0f; });
    start = first - played.begin();
    return first != played.end() && played.end() - first > 2400;
  });
  ASSERT_GT(static_cast<std::ptrdiff_t>(played.size()) - start, 2400);
  for (std::size_t i = 0; i < block.size(); ++i) {
    ASSERT_EQ(played[static_cast<std::size_t>(start) + i],
              static_cast<float>(block[i]) * 3.0517578125e-05f * 0.25f)
        << "sample " << i;
  }
  // Then the queue ran dry and the device plays silence.
  EXPECT_EQ(played[static_cast<std::size_t>(start) + 2400], 0.0f);
}

TEST_F(LiveOutput, FlushCutsAQueuedSecondShort) {
  rig.clock.run(4.0);
  const std::vector<std::int16_t> second(24000, 16384);
  output().append(second.data(), second.size());
  const std::size_t before = rig.out(1).played().size();
  playedAfter(before, 1440);
  output().requestFlush();
  EXPECT_EQ(output().ring.size(), 0u);
  const std::size_t atFlush = rig.out(1).played().size();
  const std::vector<float> played = playedAfter(atFlush, 1440);
  const auto loud =
      std::count(played.begin() + static_cast<std::ptrdiff_t>(before), played.end(), 0.5f);
  EXPECT_GT(loud, 0);
  EXPECT_LT(loud, 24000);
  // Once the flush is acknowledged, nothing of the second is played any more but the one
  // period miniaudio had already taken from the callback (its fixed-size periods are filled
  // one ahead).
  EXPECT_EQ(
      std::count(played.begin() + static_cast<std::ptrdiff_t>(atFlush + 480), played.end(), 0.5f),
      0);
}

TEST_F(LiveOutput, StalledDeviceLeavesTheFlushUnacknowledged) {
  rig.out(1).stall(true);
  rig.clock.run(8.0);
  EXPECT_EQ(failure([&] { output().requestFlush(); }), "Output stopped responding.");
  EXPECT_TRUE(output().flushRequested.load());
  rig.out(1).stall(false);
  EXPECT_TRUE(eventually([&] { return !output().flushRequested.load(); }));
}

}  // namespace
}  // namespace orvel::testing
