// The PipeWire backend against private PipeWire servers (0.3.65 and 1.4) over their own
// protocol.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "device_lists.h"
#include "pipewire_device_rig.h"
#include "realtime_watch.h"

namespace orvel::platform::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using Records = std::vector<std::pair<std::string, std::string>>;

Records records(const std::vector<ma_device_info>& infos) {
  Records all;
  for (const auto& info : infos) {
    all.emplace_back(std::string(info.id.custom.s, strnlen(info.id.custom.s, sizeof(info.id))),
                     std::string(info.name, strnlen(info.name, sizeof(info.name))));
  }
  return all;
}

std::string text(const Records& list) {
  std::string all;
  for (const auto& [id, name] : list) all += id + " = " + name + "\n";
  return all;
}

[[maybe_unused]] milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// How far the frames `device` passed on ran ahead of the machine's clock (24000 a second from
// `origin`) at best while this polls them for `span`. Frames come a period at a time and the
// polls come late, never early, so the best of many polls is what the timeline shows just
// after a period came, and it moves only when the timeline itself moves against the clock.
double leadOverClock(const ProbeDevice& device, Clock::time_point origin, milliseconds span) {
  double best = -1e18;
  for (const auto end = Clock::now() + span; Clock::now() < end;) {
    const auto frames = static_cast<double>(device.frames());
    const double seconds = std::chrono::duration<double>(Clock::now() - origin).count();
    best = std::max(best, frames - 24000.0 * seconds);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return best;
}

// PipeWire's data thread, once a test found it, while the test watches it.
std::atomic<pthread_t> watchedThread{};
std::atomic<bool> watching{false};
bool onWatchedThread() {
  return watching.load(std::memory_order_relaxed) &&
         pthread_equal(pthread_self(), watchedThread.load());
}
[[maybe_unused]] const bool dataThreadWatched = (test::alsoRealtimeWhen(&onWatchedThread), true);

class PipeWireDevices : public ::testing::TestWithParam<test::ServerKind> {
 protected:
  void SetUp() override { server_ = startPrivatePipeWire(GetParam()); }
  void TearDown() override {
    if (server_) server_->signal(SIGCONT);
  }

  SharedContext context() {
    SharedContext made = createContext(pipewireBackend());
    EXPECT_NE(made, nullptr);
    return made;
  }

  std::unique_ptr<test::PipeWireServer> server_;
};

// A parent stores a device's identifier and finds it again whichever protocol is in use.
TEST_P(PipeWireDevices, ListsTheDevicesWithTheIdentifiersAndLabelsOfThePulseAudioProtocol) {
  server_->addNullSink("orvel_speaker", "Orvel Speaker");
  server_->addNullSource("orvel_mic", "Orvel Microphone");
  server_->addNullSink("second.sink-2", "Second Sink (ünïcode) ♪", {"channels=2"});
  server_->addNullSource("quiet_mic", "Quiet Microphone");

  AudioBackend pulse;
  pulse.backend = ma_backend_pulseaudio;
  SharedContext overPulse = createContext(pulse);
  ASSERT_NE(overPulse, nullptr);
  DeviceLists expected;
  ASSERT_TRUE(readDevices(*overPulse, expected));

  SharedContext native = context();
  ASSERT_NE(native, nullptr);
  DeviceLists listed;
  ASSERT_TRUE(readDevices(*native, listed));

  EXPECT_EQ(text(records(listed.capture)), text(records(expected.capture)));
  EXPECT_EQ(text(records(listed.playback)), text(records(expected.playback)));
  // A silent microphone is a node of its own class, with no monitor.
  EXPECT_EQ(listed.capture.size(), 4u);
  EXPECT_EQ(listed.playback.size(), 2u);
}

// A tone played to a sink comes back on its monitor at the level it was played at (the sink
// is mono, so the graph's conversions keep the level).
TEST_P(PipeWireDevices, ATonePlayedToASinkIsHeardOnItsMonitor) {
  server_->addNullSink("orvel_speaker", "Orvel Speaker");
  SharedContext native = context();
  ASSERT_NE(native, nullptr);
  ProbeDevice speaker(*native, "orvel_speaker", false);
  ProbeDevice monitor(*native, "orvel_speaker.monitor", true);
  ASSERT_TRUE(speaker.ok()) << speaker.initResult();
  ASSERT_TRUE(monitor.ok()) << monitor.initResult();
  speaker.playTone(440.0, 0.5f);
  ASSERT_EQ(monitor.start(), MA_SUCCESS);
  ASSERT_EQ(speaker.start(), MA_SUCCESS);
  ASSERT_TRUE(monitor.waitFrames(24000, milliseconds(5000)));
  ASSERT_TRUE(speaker.waitFrames(24000, milliseconds(5000)));
  const std::vector<float> heard = monitor.lastCaptured(12000);
  ASSERT_EQ(heard.size(), 12000u);
  EXPECT_NEAR(toneAmplitude(heard, 440.0), 0.5, 0.05);
  EXPECT_LT(toneAmplitude(heard, 1000.0), 0.01);
  EXPECT_EQ(speaker.stoppedNotifications() + speaker.reroutedNotifications(), 0);
  EXPECT_EQ(monitor.stoppedNotifications() + monitor.reroutedNotifications(), 0);

  // Stopped, the devices hear and play nothing more; started again, they go on.
  ASSERT_EQ(speaker.stop(), MA_SUCCESS);
  ASSERT_EQ(monitor.stop(), MA_SUCCESS);
  std::this_thread::sleep_for(milliseconds(100));
  const std::uint64_t stoppedAt = monitor.frames();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(monitor.frames(), stoppedAt);
  ASSERT_EQ(monitor.start(), MA_SUCCESS);
  ASSERT_EQ(speaker.start(), MA_SUCCESS);
  EXPECT_TRUE(monitor.waitFrames(4800, milliseconds(5000)));
}

// A device whose node goes away while it runs tells its owner, and so does every device of a
// sink: the sink itself and its monitor.
TEST_P(PipeWireDevices, ANodeRemovedMidRunStopsItsDevices) {
  const std::uint32_t sink = server_->addNullSink("orvel_speaker", "Orvel Speaker");
  server_->addNullSink("other_speaker", "Other Speaker");
  SharedContext native = context();
  ASSERT_NE(native, nullptr);
  ProbeDevice speaker(*native, "orvel_speaker", false);
  ProbeDevice monitor(*native, "orvel_speaker.monitor", true);
  ProbeDevice bystander(*native, "other_speaker.monitor", true);
  ASSERT_TRUE(speaker.ok() && monitor.ok() && bystander.ok());
  ASSERT_EQ(speaker.start(), MA_SUCCESS);
  ASSERT_EQ(monitor.start(), MA_SUCCESS);
  ASSERT_EQ(bystander.start(), MA_SUCCESS);
  ASSERT_TRUE(monitor.waitFrames(4800, milliseconds(5000)));
  server_->unloadModule(sink);
  EXPECT_TRUE(speaker.waitNotified(milliseconds(3000)));
  EXPECT_TRUE(monitor.waitNotified(milliseconds(3000)));
  EXPECT_EQ(speaker.stoppedNotifications(), 1);
  EXPECT_EQ(monitor.stoppedNotifications(), 1);
  // Nothing followed the sink elsewhere: the other sink's monitor goes on alone.
  EXPECT_TRUE(bystander.waitFrames(4800, milliseconds(3000)));
  EXPECT_EQ(bystander.stoppedNotifications() + bystander.reroutedNotifications(), 0);
  // The list no longer has the sink, and opening it fails.
  DeviceLists listed;
  ASSERT_TRUE(readDevices(*native, listed));
  EXPECT_EQ(text(records(listed.playback)), "other_speaker = Other Speaker\n");
  ProbeDevice gone(*native, "orvel_speaker", false);
  EXPECT_FALSE(gone.ok());
}

// A device's stream is never moved by the PulseAudio protocol, which refuses to. PipeWire
// 0.3.65's session manager leaves it on its sink when its metadata names another, and 1.4's
// moves it there: that move reroutes the device. So does audio that goes to another node all
// the same through a link someone made by hand.
TEST_P(PipeWireDevices, AStreamMovedOrLinkedElsewhereIsRerouted) {
  server_->addNullSink("orvel_speaker", "Orvel Speaker");
  server_->addNullSink("other_speaker", "Other Speaker");
  SharedContext native = context();
  ASSERT_NE(native, nullptr);
  ProbeDevice speaker(*native, "orvel_speaker", false);
  ASSERT_TRUE(speaker.ok());
  ASSERT_EQ(speaker.start(), MA_SUCCESS);
  ASSERT_TRUE(speaker.waitFrames(4800, milliseconds(5000)));
  const auto sinkOfTheStream = [&] {
    const std::string inputs = server_->pactl({"list", "short", "sink-inputs"});
    const std::size_t tab = inputs.find('\t');
    return inputs.substr(tab + 1, inputs.find('\t', tab + 1) - tab - 1);
  };
  std::string ownSink;
  for (const auto& sink : server_->listSinks()) {
    if (sink.name == "orvel_speaker") ownSink = std::to_string(sink.index);
  }
  ASSERT_EQ(sinkOfTheStream(), ownSink);
  const std::string inputs = server_->pactl({"list", "short", "sink-inputs"});
  const std::string index = inputs.substr(0, inputs.find('\t'));
  EXPECT_THROW(server_->pactl({"move-sink-input", index, "other_speaker"}), std::runtime_error);

  const std::string listing = server_->pactl({"list", "sink-inputs"});
  const std::size_t at = listing.find("object.id = \"");
  ASSERT_NE(at, std::string::npos);
  const std::string node = listing.substr(at + 13, listing.find('"', at + 13) - at - 13);
  const auto retargeted =
      test::runCommand({"pw-metadata", "-n", "default", node, "target.object", "other_speaker"},
                       server_->environment(), milliseconds(3000));
  ASSERT_EQ(retargeted.exitStatus, 0) << retargeted.err;
  if (test::isPipeWire14(GetParam())) {
    EXPECT_TRUE(speaker.waitNotified(milliseconds(3000)));
    EXPECT_EQ(speaker.reroutedNotifications(), 1);
    EXPECT_EQ(speaker.stoppedNotifications(), 0);
    return;
  }
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(sinkOfTheStream(), ownSink);
  EXPECT_EQ(speaker.reroutedNotifications() + speaker.stoppedNotifications(), 0);

  const auto linked =
      test::runCommand({"pw-link", "orvel-audio:output_MONO", "other_speaker:playback_MONO"},
                       server_->environment(), milliseconds(3000));
  ASSERT_EQ(linked.exitStatus, 0)
      << linked.err
      << test::runCommand({"pw-link", "-io"}, server_->environment(), milliseconds(3000)).out;
  EXPECT_TRUE(speaker.waitNotified(milliseconds(3000)));
  EXPECT_EQ(speaker.reroutedNotifications(), 1);
  EXPECT_EQ(speaker.stoppedNotifications(), 0);
}

// A daemon that dies tells every running device, the context lists nothing any more (so
// that the engine makes a new one), and a new context reaches the daemon that replaced it.
TEST_P(PipeWireDevices, AKilledDaemonStopsTheDevicesAndANewContextReachesItsSuccessor) {
  server_->addNullSink("orvel_speaker", "Orvel Speaker");
  SharedContext native = context();
  ASSERT_NE(native, nullptr);
  {
    ProbeDevice speaker(*native, "orvel_speaker", false);
    ProbeDevice monitor(*native, "orvel_speaker.monitor", true);
    ASSERT_TRUE(speaker.ok() && monitor.ok());
    ASSERT_EQ(speaker.start(), MA_SUCCESS);
    ASSERT_EQ(monitor.start(), MA_SUCCESS);
    ASSERT_TRUE(monitor.waitFrames(4800, milliseconds(5000)));
    server_->kill();
    EXPECT_TRUE(speaker.waitNotified(milliseconds(3000)));
    EXPECT_TRUE(monitor.waitNotified(milliseconds(3000)));
    EXPECT_EQ(speaker.stoppedNotifications(), 1);
    EXPECT_EQ(monitor.stoppedNotifications(), 1);
    DeviceLists listed;
    EXPECT_FALSE(readDevices(*native, listed));
    const auto closing = Clock::now();
    speaker.close();
    monitor.close();
    EXPECT_LT(since(closing), milliseconds(1000));
  }
  EXPECT_EQ(createContext(pipewireBackend()), nullptr);
  server_->restart();
  server_->addNullSink("orvel_speaker", "Orvel Speaker");
  SharedContext fresh = context();
  ASSERT_NE(fresh, nullptr);
  DeviceLists listed;
  ASSERT_TRUE(readDevices(*fresh, listed));
  EXPECT_EQ(text(records(listed.playback)), "orvel_speaker = Orvel Speaker\n");
  ProbeDevice speaker(*fresh, "orvel_speaker", false);
  ASSERT_TRUE(speaker.ok());
  ASSERT_EQ(speaker.start(), MA_SUCCESS);
  EXPECT_TRUE(speaker.waitFrames(4800, milliseconds(5000)));
}

// A frozen daemon (SIGSTOP) answers nothing; every call returns within the backend's step
// limit (2.5 s) and a little, and closing the devices and the context waits for nothing.
TEST_P(PipeWireDevices, AFrozenDaemonBoundsEveryCall) {
  server_->addNullSink("orvel_speaker", "Orvel Speaker");
  SharedContext native = context();
  ASSERT_NE(native, nullptr);
  auto running = std::make_unique<ProbeDevice>(*native, "orvel_speaker.monitor", true);
  ASSERT_TRUE(running->ok());
  ASSERT_EQ(running->start(), MA_SUCCESS);
  ASSERT_TRUE(running->waitFrames(4800, milliseconds(5000)));
  server_->signal(SIGSTOP);
  const milliseconds bound(4000);

  auto start = Clock::now();
  DeviceLists listed;
  EXPECT_FALSE(readDevices(*native, listed));
  EXPECT_LT(since(start), bound);

  start = Clock::now();
  ProbeDevice opening(*native, "orvel_speaker", false);
  EXPECT_FALSE(opening.ok());
  EXPECT_LT(since(start), bound);

  start = Clock::now();
  EXPECT_EQ(createContext(pipewireBackend()), nullptr);
  EXPECT_LT(since(start), bound);

  start = Clock::now();
  running->stop();
  running.reset();
  native.reset();
  EXPECT_LT(since(start), milliseconds(1000));

  server_->signal(SIGCONT);
  EXPECT_NE(createContext(pipewireBackend()), nullptr);
}

// Every device's process callback runs on PipeWire's one data thread, and while they stream
// nothing on that thread allocates or takes a lock: not the backend's callback, not
// miniaudio's, not the library's own cycle around them.
TEST_P(PipeWireDevices, TheDataThreadNeitherAllocatesNorLocksWhileDevicesRun) {
  server_->addNullSink("orvel_speaker", "Orvel Speaker");
  server_->addNullSink("second_speaker", "Second Speaker");
  SharedContext native = context();
  ASSERT_NE(native, nullptr);
  ProbeDevice speaker(*native, "orvel_speaker", false);
  ProbeDevice monitor(*native, "orvel_speaker.monitor", true);
  ProbeDevice second(*native, "second_speaker.monitor", true);
  ASSERT_TRUE(speaker.ok() && monitor.ok() && second.ok());
  speaker.playTone(440.0, 0.5f);
  for (ProbeDevice* device : {&speaker, &monitor, &second}) ASSERT_EQ(device->start(), MA_SUCCESS);
  for (ProbeDevice* device : {&speaker, &monitor, &second}) {
    ASSERT_TRUE(device->waitFrames(4800, milliseconds(5000)));
  }
  watchedThread.store(monitor.callbackThread());
  EXPECT_TRUE(pthread_equal(speaker.callbackThread(), monitor.callbackThread()));
  EXPECT_TRUE(pthread_equal(second.callbackThread(), monitor.callbackThread()));
  EXPECT_FALSE(pthread_equal(monitor.callbackThread(), pthread_self()));

  test::resetRealtimeCounts();
  watching.store(true);
  const bool ran = monitor.waitFrames(24000, milliseconds(5000)) &&
                   speaker.waitFrames(24000, milliseconds(5000));
  watching.store(false);
  ASSERT_TRUE(ran);
  EXPECT_EQ(test::realtimeCounts().allocations, 0);
  EXPECT_EQ(test::realtimeCounts().locks, 0);
  EXPECT_NEAR(toneAmplitude(monitor.lastCaptured(12000), 440.0), 0.5, 0.05);
}

// What is played comes back on the monitor on a steady timeline: the same offset from one
// second to the next, and the same samples (a parent cancelling echo against what it played
// depends on both). A graph that missed a cycle replaced a quantum of the audio, which
// moves the timeline through no fault of the devices: the attempt is then run again.
TEST_P(PipeWireDevices, WhatIsPlayedComesBackOnAMonitorAtASteadyOffset) {
  server_->addNullSink("orvel_speaker", "Orvel Speaker");
  SharedContext native = context();
  ASSERT_NE(native, nullptr);
  constexpr std::size_t kWindow = 4800;
  bool measured = false;
  for (int attempt = 0; attempt < 3 && !measured; ++attempt) {
    ProbeDevice speaker(*native, "orvel_speaker", false);
    ProbeDevice monitor(*native, "orvel_speaker.monitor", true);
    ASSERT_TRUE(speaker.ok() && monitor.ok());
    speaker.playNoise();
    ASSERT_EQ(monitor.start(), MA_SUCCESS);
    ASSERT_EQ(speaker.start(), MA_SUCCESS);
    ASSERT_TRUE(monitor.waitFrames(24000, milliseconds(5000)));
    const auto from = Clock::now();
    const std::size_t first = monitor.frames();
    ASSERT_TRUE(monitor.waitFrames(3 * 24000, milliseconds(8000)));
    // Windows a second apart, each starting a whole number of periods after the first, so that
    // a steady timeline finds noise() at the same offset in each.
    std::vector<NoiseAlignment> seen;
    for (std::size_t second = 0; second < 3; ++second) {
      const std::vector<float> window = monitor.captured(first + second * 24000, kWindow);
      ASSERT_EQ(window.size(), kWindow);
      seen.push_back(alignNoise(window));
    }
    if (server_->graphMissedACycleSince(from)) continue;
    measured = true;
    // The graph's resamplers (24 to 48 kHz and back) delay by a fraction of a sample too,
    // which a whole-sample fit leaves over (about 12 dB here); a fraction that moved would
    // change that fit from one window to the next.
    for (const NoiseAlignment& alignment : seen) {
      EXPECT_EQ(alignment.offset, seen.front().offset);
      EXPECT_GT(alignment.correlation, 0.9);
      EXPECT_NEAR(alignment.snrDb, seen.front().snrDb, 0.5);
    }
    RecordProperty("snr_db", std::to_string(seen.front().snrDb));
  }
  EXPECT_TRUE(measured) << "the graph missed a cycle in every attempt";
}

// Another client joining with a shorter latency than the devices' while they run gets the
// cycle it asks for: the devices hold no quantum. They go on without a stop; the monitor's
// timeline may step back by part of a cycle as the graph changes its cycle, which the engine
// absorbs (the step is recorded).
TEST_P(PipeWireDevices, AClientJoiningWithAShorterLatencyGetsItsCycleWhileTheDevicesRun) {
  server_->addNullSink("orvel_speaker", "Orvel Speaker");
  SharedContext native = context();
  ASSERT_NE(native, nullptr);
  ProbeDevice monitor(*native, "orvel_speaker.monitor", true);
  ASSERT_TRUE(monitor.ok()) << monitor.initResult();
  ASSERT_EQ(monitor.start(), MA_SUCCESS);
  ASSERT_TRUE(monitor.waitFrames(12000, milliseconds(5000)));
  const auto from = Clock::now();
  const double before = leadOverClock(monitor, from, milliseconds(1000));
  test::ChildProcess playing = server_->playSilence("orvel_speaker", "128", 4);
  // pw-play links within a few hundred milliseconds and plays on for about four seconds.
  std::this_thread::sleep_for(milliseconds(1000));
  std::vector<std::int64_t> cycles = server_->graphCyclesUs(milliseconds(500));
  const double during = leadOverClock(monitor, from, milliseconds(1000));
  const bool playedThroughout = playing.running();
  ASSERT_EQ(playing.wait(milliseconds(10000)), 0) << playing.errors();
  ASSERT_TRUE(playedThroughout);
  EXPECT_EQ(monitor.stoppedNotifications() + monitor.reroutedNotifications(), 0);
  ASSERT_FALSE(cycles.empty());
  std::nth_element(cycles.begin(), cycles.begin() + cycles.size() / 2, cycles.end());
  EXPECT_NEAR(cycles[cycles.size() / 2], 2667, 50) << "128 samples at 48 kHz";
  RecordProperty("step_frames", std::to_string(during - before));
}

INSTANTIATE_TEST_SUITE_P(Servers, PipeWireDevices, ::testing::ValuesIn(nativePipeWireKinds()),
                         test::ServerKindName());

}  // namespace
}  // namespace orvel::platform::testing
