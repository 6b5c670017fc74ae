// Capture::open against the simulated platform: what it asks for, how each failure reads,
// and the teardown order afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "capture.h"
#include "simulated_platform.h"

namespace orvel {
namespace {

using Journal = std::vector<std::string>;

TEST(CaptureOpen, BuildsATapAndAPrivateAggregateDeviceAroundIt) {
  SimulatedPlatform platform;
  // Object 77 belongs to the test process, which is the root given to open, so it is excluded.
  // Object 78 belongs to pid 1, which is not below that root, and stays in the recording.
  platform.addProcess({77, static_cast<std::int32_t>(getpid()), 440, 0.1});
  platform.addProcess({78, 1, 440, 0.1});
  platform.setFormat(floatFormat(44100, 2, false));
  {
    // The inner scope ends the Capture before the journal is read, because its destructor does the
    // teardown.
    Capture capture(platform);
    // open returns an empty string on success and the text of the failure otherwise.
    ASSERT_EQ(capture.open(getpid()), "");
    EXPECT_EQ(capture.exclusions, std::vector<AudioObject>{77});
    EXPECT_EQ(capture.rate, 44100.0);
    EXPECT_EQ(capture.channels, 2u);
    const auto taps = platform.tapDescriptions();
    ASSERT_EQ(taps.size(), 1u);
    EXPECT_EQ(taps[0].excludedProcesses, std::vector<AudioObject>{77});
    EXPECT_EQ(taps[0].name, "Orvel computer sound");
    EXPECT_TRUE(taps[0].isPrivate);
    EXPECT_EQ(taps[0].muteBehavior, 0);
    const auto devices = platform.deviceDescriptions();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Orvel computer sound");
    // The device needs an identifier of its own; it refers to the tap by the tap's uuid, in its
    // tap list.
    EXPECT_NE(devices[0].uid, taps[0].uuid);
    EXPECT_FALSE(devices[0].uid.empty());
    EXPECT_TRUE(devices[0].isPrivate);
    EXPECT_FALSE(devices[0].isStacked);
    EXPECT_FALSE(devices[0].tapAutoStart);
    EXPECT_TRUE(devices[0].subDevices.empty());
    ASSERT_EQ(devices[0].taps.size(), 1u);
    EXPECT_EQ(devices[0].taps[0].uid, taps[0].uuid);
    EXPECT_TRUE(devices[0].taps[0].driftCompensation);
  }
  // Teardown mirrors the set-up in reverse: stop, IO block, device, then the tap that the device
  // was built around.
  EXPECT_EQ(platform.journal(),
            (Journal{"create-tap 1000", "create-device 1001", "create-io p1 on 1001", "start 1001",
                     "stop 1001 p1", "destroy-io p1", "destroy-device 1001", "destroy-tap 1000"}));
  EXPECT_EQ(platform.liveObjects(), 0);
}

// One step made to fail. The expected detail is the name of the call, a space and the status in
// decimal.
struct FailedStep {
  const char* call;
  AudioStatus status;
  const char* detail;
  Journal journal;  // everything the platform saw, teardown included
};

TEST(CaptureOpen, FailedStepReportsItsStatusAndOnlyWhatSucceededIsUndone) {
  // Status 0 does not mean success here: a create call that fails with it is still reported, as
  // "create-tap 0". A failed tap-format leaves no journal line of its own, only the tap's removal.
  // A failed start differs from the other steps in that the stop call is still made before the IO
  // block is destroyed.
  const std::vector<FailedStep> cases = {
      {"create-tap", -10, "create-tap -10", {"create-tap failed"}},
      {"create-tap", 0, "create-tap 0", {"create-tap failed"}},
      {"create-tap", 560947818, "create-tap 560947818", {"create-tap failed"}},
      {"tap-format", -50, "tap-format -50", {"create-tap 1000", "destroy-tap 1000"}},
      {"create-device",
       -66680,
       "create-device -66680",
       {"create-tap 1000", "create-device failed", "destroy-tap 1000"}},
      {"create-device",
       0,
       "create-device 0",
       {"create-tap 1000", "create-device failed", "destroy-tap 1000"}},
      {"create-io",
       2003329396,
       "create-io 2003329396",
       {"create-tap 1000", "create-device 1001", "create-io failed", "destroy-device 1001",
        "destroy-tap 1000"}},
      {"create-io",
       0,
       "create-io 0",
       {"create-tap 1000", "create-device 1001", "create-io failed", "destroy-device 1001",
        "destroy-tap 1000"}},
      {"start",
       -1,
       "start -1",
       {"create-tap 1000", "create-device 1001", "create-io p1 on 1001", "start failed",
        "stop 1001 p1", "destroy-io p1", "destroy-device 1001", "destroy-tap 1000"}},
  };
  for (const FailedStep& c : cases) {
    // Each case gets its own platform, so the fault does not carry over and the ids in the journal
    // begin at 1000 again.
    SimulatedPlatform platform;
    platform.failCall(c.call, c.status);
    {
      Capture capture(platform);
      // No process was added to this platform, so root 2 finds nothing to exclude and the journal
      // shows the set-up steps alone.
      EXPECT_EQ(capture.open(2), c.detail) << c.call;
    }
    EXPECT_EQ(platform.journal(), c.journal) << c.call << " " << c.status;
    EXPECT_EQ(platform.liveObjects(), 0) << c.call;
  }
}

// Accepted are 32-bit float linear PCM, 1 to 8 channels and 8000 to 384000 Hz, interleaved or
// planar. The table tries the ends of both ranges and the values just outside them.
TEST(CaptureOpen, FormatsOutsideWhatThePumpTakesAreRejected) {
  struct Case {
    const char* name;
    StreamFormat format;
    bool accepted;
  };
  StreamFormat integer = floatFormat(48000, 2, true);
  // Clears the float bit alone and keeps the other flags.
  integer.formatFlags &= ~kFormatFlagIsFloat;
  integer.bitsPerChannel = 16;
  StreamFormat notPcm = floatFormat(48000, 2, true);
  notPcm.formatId = 0x61616320;  // 'aac '
  StreamFormat sixtyFour = floatFormat(48000, 2, true);
  sixtyFour.bitsPerChannel = 64;
  const std::vector<Case> cases = {
      {"16-bit integer", integer, false},
      {"not linear PCM", notPcm, false},
      {"64-bit float", sixtyFour, false},
      {"9 channels", floatFormat(48000, 9, true), false},
      {"0 channels", floatFormat(48000, 0, true), false},
      {"7999 Hz", floatFormat(7999, 2, true), false},
      {"384001 Hz", floatFormat(384001, 2, true), false},
      {"8000 Hz mono", floatFormat(8000, 1, true), true},
      {"384000 Hz 8 channels planar", floatFormat(384000, 8, false), true},
  };
  for (const Case& c : cases) {
    SimulatedPlatform platform;
    platform.setFormat(c.format);
    {
      Capture capture(platform);
      // Every rejected format gives this one text, without a status; a format query that itself
      // fails reads "tap-format" and its status instead.
      EXPECT_EQ(capture.open(2), c.accepted ? "" : "tap-format-unexpected") << c.name;
    }
    // The format is read from a tap that already exists, so a rejection has to release it too.
    EXPECT_EQ(platform.liveObjects(), 0) << c.name;
  }
}

TEST(CaptureOpen, EveryCycleUsesTwoFreshUuids) {
  SimulatedPlatform platform;
  std::vector<std::string> seen;
  for (int cycle = 0; cycle < 2; ++cycle) {
    // Capture ends with each pass while the platform outlives both and still lists the
    // descriptions of destroyed taps and devices: 2 taps and 2 devices give the 4 identifiers.
    Capture capture(platform);
    ASSERT_EQ(capture.open(2), "");
  }
  for (const auto& t : platform.tapDescriptions()) seen.push_back(t.uuid);
  for (const auto& d : platform.deviceDescriptions()) seen.push_back(d.uid);
  // std::unique finds only neighbouring duplicates, hence the sort. It returns the end when there
  // are none, and it never shrinks the vector.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace orvel
