// The PulseAudio-protocol device backend keeps the real-time rules while it hands buffers to
// miniaudio and the engine, on the thread that waits on its loop: a running microphone and
// output over a real server, the whole of each hand-over watched, allocate nothing and take no
// lock (the library's own work around them, reading and writing the server's messages, is not
// real-time and is not watched).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio_backend.h"
#include "engine.h"
#include "pulse_device_backend.h"
#include "realtime_watch.h"
#include "sound_server.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] const bool bufferWatched =
    (test::alsoRealtimeWhen(&platform::insidePulseDeviceBuffer), true);

class DeviceBackendRealtime : public ::testing::TestWithParam<test::ServerKind> {};

TEST_P(DeviceBackendRealtime, HandOversAllocateNothingAndLockNothing) {
  const auto server = test::startSoundServer(GetParam());
  server->addNullSink("speaker", "Speaker");
  server->applyEnvironment();
  std::vector<std::int16_t> heard;
  Engine engine(platformAudioBackend(), [&heard](const nlohmann::json& event) {
    const auto frame = event.at("frames").at(0).get<std::vector<std::int16_t>>();
    heard.insert(heard.end(), frame.begin(), frame.end());
  });
  test::resetRealtimeCounts();
  engine.start({{"inputs", {"native:in:speaker.monitor"}},
                {"outputs", {"native:out:speaker"}},
                {"generation", "watched"}});
  Endpoint& speaker = engine.output("native:out:speaker");
  std::vector<std::int16_t> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 24000.0));
  }
  speaker.append(tone.data(), tone.size());
  // A second and a half of the loopback, waited for and ticked as the command loop does, with
  // a line queued every 7 ms, at every phase of the devices' periods, and taken at the next pass.
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  std::atomic<bool> lineQueued{false};
  std::thread parent([&] {
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(7ms);
      lineQueued = true;
    }
  });
  while (std::chrono::steady_clock::now() < until) {
    lineQueued = false;
    engine.waitForWork(-1, [&] { return lineQueued.load(); });
    engine.tick();
  }
  parent.join();
  const std::uint64_t microphoneCalls = engine.inputs.at(0)->callbacks.load();
  const std::uint64_t speakerCalls = speaker.callbacks.load();
  engine.stop();
  EXPECT_EQ(test::realtimeCounts().allocations, 0);
  EXPECT_EQ(test::realtimeCounts().locks, 0);
  // The watch saw hand-overs both ways, and the tone came back: the watched path is the one
  // the audio takes.
  EXPECT_GE(microphoneCalls, 25u);
  EXPECT_GE(speakerCalls, 25u);
  int peak = 0;
  for (const std::int16_t sample : heard) peak = std::max(peak, std::abs(int{sample}));
  EXPECT_GT(peak, 6000);
}

// The kinds whose clients reach the server by the PulseAudio protocol alone, so that the
// engine's context is this backend's (PipeWire's own has a test of its own).
std::vector<test::ServerKind> pulseProtocolKinds() {
  std::vector<test::ServerKind> kinds;
  for (const test::ServerKind kind : test::allServerKinds()) {
    if (!test::offersPipeWireProtocol(kind)) kinds.push_back(kind);
  }
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(Servers, DeviceBackendRealtime, ::testing::ValuesIn(pulseProtocolKinds()),
                         test::ServerKindName());

}  // namespace
}  // namespace orvel
