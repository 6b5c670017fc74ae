// Taps of several rates and channel counts all come out of the process as 48000 Hz stereo
// 32-bit float in whole frames, with the tone's frequency and level intact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "mode_run.h"
#include "tone.h"

namespace orvel {
namespace {

const std::string kReadyPrefix = "{\"channels\":2,\"sampleRate\":48000,\"sourceRate\":";

struct Tap {
  int rate;
  int channels;
  const char* layout;
};

TEST(Conversion, EveryTapFormatBecomes48kStereoFloat) {
  const std::vector<Tap> taps = {
      {44100, 1, "interleaved"}, {44100, 2, "planar"},      {44100, 8, "interleaved"},
      {48000, 1, "interleaved"}, {48000, 2, "interleaved"}, {48000, 8, "planar"},
      {96000, 1, "interleaved"}, {96000, 2, "planar"},      {96000, 8, "interleaved"},
  };
  const double frequency = 1000, amplitude = 0.25;
  // Outside every tree the mode excludes: the parent of this test.
  const std::string outsider = std::to_string(getppid());
  // About one second of audio from each.
  test::runBatched(
      taps.size(),
      [&](std::size_t i) {
        return test::startSimulated("format " + std::to_string(taps[i].rate) + " " +
                                    std::to_string(taps[i].channels) + " " + taps[i].layout +
                                    "; process 21 " + outsider + " 1000 0.25");
      },
      [](const test::ChildProcess& run) { return run.output().size() >= 48000 * 8; },
      [&](std::size_t i, test::ChildProcess& run) {
        const Tap& tap = taps[i];
        const std::string name =
            std::to_string(tap.rate) + " Hz " + std::to_string(tap.channels) + " ch " + tap.layout;
        EXPECT_EQ(run.finish(test::milliseconds(15000)).exitStatus, 0) << name;
        EXPECT_EQ(run.errors(),
                  kReadyPrefix + std::to_string(tap.rate) + ".0,\"type\":\"ready\"}\n")
            << name;
        const std::string& bytes = run.output();
        EXPECT_EQ(bytes.size() % 8, 0u) << name;
        const std::vector<float> frames = test::floats(bytes);
        ASSERT_GE(frames.size() / 2, 48000u * 3 / 4) << name;
        // Half a second after the first 0.1 s: left and right each carry the tone.
        const float* window = frames.data() + 2 * 4800;
        const std::size_t count = 24000;
        for (int side = 0; side < 2; ++side) {
          EXPECT_NEAR(test::toneAmplitude(window + side, count, 2, frequency, 48000), amplitude,
                      0.03)
              << name << " side " << side;
          // A wrong output rate would move the tone away from 1000 Hz.
          EXPECT_LT(test::toneAmplitude(window + side, count, 2, 1100, 48000), 0.01) << name;
          EXPECT_LT(test::toneAmplitude(window + side, count, 2, 918.75, 48000), 0.01) << name;
        }
      },
      test::milliseconds(15000));
}

}  // namespace
}  // namespace orvel
