// A sound server that dies and comes back, or stops answering: the process reports what it
// lost, refuses promptly while the server is away, and works again once it is back, without
// being restarted itself.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <thread>
#include <tuple>

#include "audio_process.h"
#include "frames.h"
#include "tones.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr char kDeviceFailed[] = "Audio device stopped, changed route, or exceeded its buffer: ";
const std::string kSpeaker = "native:out:speaker";
const std::string kLoopback = "native:in:speaker.monitor";
constexpr double kAmplitude = 0.5;

std::string failure(const std::string& error, std::int32_t id) {
  return json{{"error", error}, {"id", id}, {"ok", false}}.dump();
}

std::int32_t idOf(const std::string& reply) {
  return json::parse(reply).at("id").get<std::int32_t>();
}

// The one speaker and its monitor, as "list" shows them on either server.
json speakerList() {
  return json::array(
      {{{"deviceId", kLoopback},
        {"groupId", ""},
        {"kind", "audioinput"},
        {"label", "Monitor of Speaker"}},
       {{"deviceId", kSpeaker}, {"groupId", ""}, {"kind", "audiooutput"}, {"label", "Speaker"}}});
}

// Starts the speaker and its monitor, plays a second of tone and checks that it comes back at
// its frequency and level.
void expectToneComesBack(AudioProcess& process, const std::string& generation) {
  const std::string started = process.request(startRequest({kLoopback}, {kSpeaker}, generation));
  ASSERT_EQ(started,
            json({{"generation", generation}, {"id", idOf(started)}, {"ok", true}}).dump());
  // The whole second in one request, queued before the device asks for it, so that the
  // output never runs dry in the middle of the tone.
  const std::string played = process.request({{"op", "play"},
                                              {"generation", generation},
                                              {"deviceId", kSpeaker},
                                              {"samples", tone(1000.0, kAmplitude, kRate)}});
  ASSERT_EQ(played, json({{"id", idOf(played)}, {"ok", true}}).dump());
  FrameLog log(1);
  for (int i = 0; i < 100; ++i) log.add(process.nextEvent("frames", 2s).json);
  // Counted per 20 ms block: a block is the tone when it has the tone's level and its
  // frequency (20 periods in a block, give or take a sign change at either edge). A frame
  // clock that resynchronised on a slow sanitizer run drops up to a quarter of a second of
  // what was captured, never half of the second.
  const double level = kAmplitude / std::sqrt(2.0);
  std::size_t toneBlocks = 0;
  const auto& heard = log.samples[0];
  for (std::size_t begin = 0; begin + kFrame <= heard.size(); begin += kFrame) {
    const double blockLevel = rms(heard, begin, begin + kFrame);
    const double blockFrequency = frequency(heard, begin, begin + kFrame);
    if (std::abs(blockLevel - level) < level * 0.1 && std::abs(blockFrequency - 1000.0) <= 60.0) {
      ++toneBlocks;
    }
  }
  EXPECT_GE(toneBlocks, 25u) << "the tone did not come back";
  EXPECT_LE(toneBlocks, 51u);
}

class ServerRestartTest : public ::testing::TestWithParam<std::tuple<ServerKind, bool>> {
 protected:
  void SetUp() override {
    server_ = startSoundServer(std::get<0>(GetParam()));
    server_->addNullSink("speaker", "Speaker");
    process_ = std::make_unique<AudioProcess>(*server_);
  }
  void TearDown() override {
    EXPECT_EQ(process_->finish(10s), 0);
    EXPECT_EQ(process_->child().errors(), "");
  }

  std::unique_ptr<SoundServer> server_;
  std::unique_ptr<AudioProcess> process_;
};

TEST_P(ServerRestartTest, RequestsFailWhileTheServerIsGoneAndWorkOnceItIsBack) {
  const bool conversation = std::get<1>(GetParam());
  const std::string listed = process_->request({{"op", "list"}});
  ASSERT_EQ(listed, json({{"devices", speakerList()}, {"id", idOf(listed)}, {"ok", true}}).dump());
  if (conversation) {
    ASSERT_EQ(process_->request(startRequest({kLoopback}, {kSpeaker}, "before")),
              R"({"generation":"before","id":1001,"ok":true})");
    process_->nextEvent("frames", 2s);
  }

  server_->kill();
  if (conversation) {
    // The configuration ends naming one of its devices: which one stopped first is the
    // server's and the scheduler's business.
    const Line error = process_->nextEvent("error", 5s);
    EXPECT_EQ(error.json.at("generation"), "before");
    const std::string message = error.json.at("error");
    EXPECT_TRUE(message == kDeviceFailed + kLoopback || message == kDeviceFailed + kSpeaker)
        << message;
    EXPECT_EQ(error.json.size(), 3u) << error.text;
  }

  // Away: both refuse at once with their own messages, and keep refusing.
  for (int i = 0; i < 2; ++i) {
    const auto before = Clock::now();
    std::string reply = process_->request({{"op", "list"}});
    EXPECT_EQ(reply, failure("Could not enumerate audio devices.", idOf(reply)));
    reply = process_->request(startRequest({kLoopback}, {kSpeaker}, "away"));
    EXPECT_EQ(reply, failure("Could not enumerate endpoints.", idOf(reply)));
    EXPECT_LT(Clock::now() - before, scaled(2s));
  }
  EXPECT_FALSE(process_->nextEvent(200ms).has_value()) << "no frames while idle";

  // Back on the same socket, first without the devices it had: they are gone, not failing.
  server_->restart();
  const std::string gone = process_->request(startRequest({kLoopback}, {kSpeaker}, "gone"));
  EXPECT_EQ(gone, failure("Selected device disconnected: " + kLoopback, idOf(gone)));
  // Then with them added again. pipewire-pulse answers a load once the client that asked can
  // see the new sink; each other client's connection learns of it on its own time, and the
  // process once listed nothing straight after the load (ASan+UBSan, a loaded machine).
  server_->addNullSink("speaker", "Speaker");
  const auto listedBy = Clock::now() + scaled(5s);
  std::string relisted = process_->request({{"op", "list"}});
  const auto listsBoth = [](const std::string& reply) {
    return reply.find(kSpeaker) != std::string::npos && reply.find(kLoopback) != std::string::npos;
  };
  while (!listsBoth(relisted) && Clock::now() < listedBy) {
    std::this_thread::sleep_for(20ms);
    relisted = process_->request({{"op", "list"}});
  }
  EXPECT_EQ(relisted,
            json({{"devices", speakerList()}, {"id", idOf(relisted)}, {"ok", true}}).dump());
  expectToneComesBack(*process_, "after");
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerRestartTest,
                         ::testing::Combine(::testing::ValuesIn(allServerKinds()),
                                            ::testing::Bool()),
                         [](const auto& param) {
                           return serverName(std::get<0>(param.param)) +
                                  (std::get<1>(param.param) ? "_MidConversation" : "_WhileIdle");
                         });

// A server that accepted the connection and then never answers: every request still gets
// its answer within the bound on server waits, and the process carries on once it thaws.
class StoppedServerTest : public ::testing::TestWithParam<ServerKind> {};

TEST_P(StoppedServerTest, ListAndStartFailPromptlyAndWorkOnceItContinues) {
  auto server = startSoundServer(GetParam());
  server->addNullSink("speaker", "Speaker");
  AudioProcess process(*server);
  // Connected before the freeze: a process that cannot reach its server at start refuses to
  // start at all.
  const std::string connected = process.request({{"op", "list"}});
  ASSERT_EQ(connected,
            json({{"devices", speakerList()}, {"id", idOf(connected)}, {"ok", true}}).dump());
  server->signal(SIGSTOP);
  struct Thaw {
    SoundServer& server;
    ~Thaw() { server.signal(SIGCONT); }
  } thaw{*server};

  for (int i = 0; i < 2; ++i) {
    const auto before = Clock::now();
    std::string reply = process.request({{"op", "list"}}, 20s);
    EXPECT_EQ(reply, failure("Could not enumerate audio devices.", idOf(reply)));
    reply = process.request(startRequest({kLoopback}, {kSpeaker}, "frozen"), 20s);
    EXPECT_EQ(reply, failure("Could not enumerate endpoints.", idOf(reply)));
    EXPECT_LT(Clock::now() - before, scaled(8s));
  }

  server->signal(SIGCONT);
  const std::string listed = process.request({{"op", "list"}});
  EXPECT_EQ(listed, json({{"devices", speakerList()}, {"id", idOf(listed)}, {"ok", true}}).dump());
  expectToneComesBack(process, "thawed");
  EXPECT_EQ(process.finish(10s), 0);
  EXPECT_EQ(process.child().errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, StoppedServerTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

}  // namespace
}  // namespace orvel::test
