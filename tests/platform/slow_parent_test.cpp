// A parent that does not read the frames for a while holds up the frames, never the outputs:
// while the command thread waits for room in its pipe, the device callbacks go on, on every
// server and whichever thread the backend runs them on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "audio_backend.h"
#include "engine.h"
#include "output_writer.h"
#include "sound_server.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

class SlowParent : public ::testing::TestWithParam<test::ServerKind> {};

TEST_P(SlowParent, OutputsAreServedWhileTheFramesWaitForRoomInThePipe) {
  const auto server = test::startSoundServer(GetParam());
  server->addNullSink("speaker", "Speaker");
  server->applyEnvironment();
  Engine engine(platformAudioBackend(), [](const nlohmann::json&) {});
  engine.start({{"inputs", {"native:in:speaker.monitor"}},
                {"outputs", {"native:out:speaker"}},
                {"generation", "slow"}});
  Endpoint& speaker = engine.output("native:out:speaker");
  std::vector<std::int16_t> tone(24000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 24000.0));
  }
  speaker.append(tone.data(), tone.size());

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string lines(1 << 20, 'x');  // many times what the pipe holds
  std::size_t drained = 0;
  std::thread parent([&] {
    std::this_thread::sleep_for(600ms);  // busy elsewhere
    char buffer[65536];
    while (drained < lines.size()) {
      const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      drained += static_cast<std::size_t>(got);
    }
  });
  std::uint64_t served = 0;
  {
    OutputWriter writer(ends[1], [&] { engine.waitUntilWritable(ends[1]); });
    const std::uint64_t before = speaker.callbacks.load();
    writer.write(lines);
    served = speaker.callbacks.load() - before;
  }
  parent.join();
  engine.stop();
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(drained, lines.size());
  // Over the 600 ms the servers ask for more every 16 to 22 ms.
  EXPECT_GE(served, 10u);
}

INSTANTIATE_TEST_SUITE_P(Servers, SlowParent, ::testing::ValuesIn(test::allServerKinds()),
                         test::ServerKindName());

}  // namespace
}  // namespace orvel
