// The output pump in-process: block sizes, whole frames, nothing for less than a frame, and
// a failed write.
#include "output_pump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "simulated_platform.h"

namespace orvel {
namespace {

TEST(OutputPump, OutputBlockHoldsAConvertedInputBlockPlusHeadroom) {
  // Each expected count is 2048 input frames scaled to 48000 Hz, rounded down, plus 64. At 44100
  // Hz, 2048 * 48000 / 44100 is 2229.1, so 2229 + 64 = 2293.
  const std::vector<std::pair<double, std::size_t>> cases = {
      {48000, 2112}, {44100, 2293}, {384000, 320}, {96000, 1088}, {8000, 12352}, {44100.9, 2293}};
  for (const auto& [rate, frames] : cases) {
    EXPECT_EQ(outputBlockFrames(rate), frames) << rate;
    PumpBlocks blocks(rate, 8);
    // Sizes count samples, not frames: the input has the capture's 8 channels, the output two at
    // any channel count.
    EXPECT_EQ(blocks.input.size(), 2048u * 8) << rate;
    EXPECT_EQ(blocks.output.size(), frames * 2) << rate;
  }
}

struct Pipe {
  // Non-blocking, so that take() returns once the pipe is empty although the write end is still
  // open.
  Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    // A test that closes the read end itself sets it to -1, so the descriptor isn't closed twice.
    if (fds[0] >= 0) close(fds[0]);
    close(fds[1]);
  }
  std::string take() {
    std::string all;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) all.append(buffer, std::size_t(n));
    return all;
  }
  int fds[2] = {-1, -1};
};

struct PumpFixture : ::testing::Test {
  SimulatedPlatform platform;
  std::unique_ptr<Capture> capture = std::make_unique<Capture>(platform);
  // Not gtest's SetUp: each test calls it with its own format. Rate and channels are set by hand
  // because the capture is never opened; the tests fill its ring themselves.
  void setUp(double rate, std::uint32_t channels) {
    capture->rate = rate;
    capture->channels = channels;
    converter = Converter::create(rate, channels);
    ASSERT_TRUE(converter);
    blocks = std::make_unique<PumpBlocks>(rate, channels);
  }
  std::unique_ptr<Converter> converter;
  std::unique_ptr<PumpBlocks> blocks;
  Pipe pipe;
};

TEST_F(PumpFixture, LessThanOneFrameWritesNothing) {
  setUp(48000, 2);
  EXPECT_EQ(pumpStep(*capture, *converter, *blocks, pipe.fds[1]), PumpResult::idle);
  const float one = 0.5f;
  capture->ring.push(&one, 1);
  EXPECT_EQ(pumpStep(*capture, *converter, *blocks, pipe.fds[1]), PumpResult::idle);
  EXPECT_EQ(pipe.take(), "");
  EXPECT_EQ(capture->ring.size(), 0u);  // taken with the step, and nothing made of it
}

TEST_F(PumpFixture, SamplesPastTheLastWholeFrameEndWithTheStep) {
  setUp(48000, 8);
  // 2405 samples: 300 whole frames of 8 channels and 5 samples of a 301st.
  std::vector<float> in(8 * 300 + 5, 0.25f);
  ASSERT_TRUE(capture->ring.push(in.data(), in.size()));
  EXPECT_EQ(pumpStep(*capture, *converter, *blocks, pipe.fds[1]), PumpResult::wrote);
  EXPECT_EQ(capture->ring.size(), 0u);
  const std::string bytes = pipe.take();
  EXPECT_EQ(bytes.size() % 8, 0u);
  // Same rate, so no resampler: the 300 whole frames come out one for one.
  EXPECT_EQ(bytes.size() / 8, 300u);
}

TEST_F(PumpFixture, SameRateStereoPassesThroughInWholeFrames) {
  setUp(48000, 2);
  std::vector<float> in(2 * 1000);
  // Magnitudes grow with the index and odd (right) samples are negative, so a lost, repeated or
  // swapped sample breaks the comparison. Dividing by 4096 is exact in float.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = (i % 2 ? -1.0f : 1.0f) * float(i) / 4096;
  ASSERT_TRUE(capture->ring.push(in.data(), in.size()));
  EXPECT_EQ(pumpStep(*capture, *converter, *blocks, pipe.fds[1]), PumpResult::wrote);
  const std::string bytes = pipe.take();
  ASSERT_EQ(bytes.size() % 8, 0u);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  // Same rate and layout: the converter passes every sample through unchanged, in order.
  EXPECT_EQ(out, in);
}

TEST_F(PumpFixture, AtMostOneInputBlockPerStep) {
  setUp(48000, 1);
  // Mono, so samples are frames: one step takes 2048 and leaves 2952.
  std::vector<float> in(5000, 0.25f);
  ASSERT_TRUE(capture->ring.push(in.data(), in.size()));
  EXPECT_EQ(pumpStep(*capture, *converter, *blocks, pipe.fds[1]), PumpResult::wrote);
  EXPECT_EQ(capture->ring.size(), 5000u - 2048u);
}

TEST_F(PumpFixture, WriteToAClosedReaderFails) {
  // By default SIGPIPE would kill the test process; ignored, it lets the write return an error
  // instead.
  signal(SIGPIPE, SIG_IGN);
  setUp(44100, 2);
  close(pipe.fds[0]);
  pipe.fds[0] = -1;
  std::vector<float> in(2 * 2048, 0.1f);
  ASSERT_TRUE(capture->ring.push(in.data(), in.size()));
  EXPECT_EQ(pumpStep(*capture, *converter, *blocks, pipe.fds[1]), PumpResult::writeFailed);
}

void ignoreSignal(int) {}

TEST(WriteAll, ContinuesAfterPartialAndInterruptedWrites) {
  // A handler without SA_RESTART makes blocked writes return early: partly done or EINTR.
  struct sigaction action {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  // Blocking, unlike Pipe, so that the signals catch writes that are waiting for room.
  ASSERT_EQ(pipe(fds), 0);
  // 4 MiB is far more than the pipe holds, so the writer has to wait for the reader many times.
  std::vector<char> data(4 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
  std::string got;
  std::atomic<bool> writing{true};
  // Signals go to this thread, the one inside writeAll; one sent to the whole process could land
  // on another thread.
  const pthread_t writer = pthread_self();
  std::thread interrupter([&] {
    while (writing.load()) {
      pthread_kill(writer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    // Only end of file ends the loop; a failed read is tried again.
    while ((n = read(fds[0], buffer, sizeof buffer)) != 0) {
      if (n > 0) got.append(buffer, std::size_t(n));
    }
  });
  EXPECT_TRUE(writeAll(fds[1], data.data(), data.size()));
  writing.store(false);
  interrupter.join();
  // The reader sees end of file only once the write end is closed, so joining it first would wait
  // forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // Restored only after the interrupter has ended, since a late SIGUSR1 under the default action
  // would kill the process.
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(got, std::string(data.begin(), data.end()));
}

}  // namespace
}  // namespace orvel
