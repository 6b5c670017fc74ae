// Faults of the sound server under an active configuration: a device that goes away, and a
// server that stops answering while devices are being closed.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <tuple>

#include "audio_process.h"
#include "frames.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kDeviceFailed[] = "Audio device stopped, changed route, or exceeded its buffer: ";

struct Removal {
  const char* name;
  const char* removed;  // the device whose module is unloaded
  std::vector<std::string> remainingInputs;
  std::vector<std::string> remainingOutputs;
};

void PrintTo(const Removal& removal, std::ostream* out) {
  *out << removal.removed;
}

class DeviceRemovalTest : public ::testing::TestWithParam<std::tuple<ServerKind, Removal>> {};

TEST_P(DeviceRemovalTest, NamesTheDeviceStopsAndStartsAgainWithoutIt) {
  const auto started = startSoundServer(std::get<0>(GetParam()));
  SoundServer& server = *started;
  std::map<std::string, std::uint32_t> modules;
  modules["native:out:speaker"] = server.addNullSink("speaker", "Speaker");
  modules["native:out:spare"] = server.addNullSink("spare", "Spare");
  modules["native:in:mic"] = server.addNullSource("mic", "Mic");
  modules["native:in:other_mic"] = server.addNullSource("other_mic", "Other Mic");
  AudioProcess process(server);
  ASSERT_EQ(process.request(startRequest({"native:in:mic", "native:in:other_mic"},
                                         {"native:out:speaker", "native:out:spare"}, "f-1")),
            R"({"generation":"f-1","id":1000,"ok":true})");
  process.nextEvent("frames", 2s);

  const std::string removed = std::get<1>(GetParam()).removed;
  server.unloadModule(modules.at(removed));
  const Line error = process.nextEvent("error", 5s);
  EXPECT_EQ(error.text, std::string(R"({"error":")") + kDeviceFailed + removed +
                            R"(","generation":"f-1","type":"error"})");

  // Idle: no more frames, and the old generation is refused.
  EXPECT_FALSE(process.nextEvent(300ms).has_value());
  EXPECT_EQ(process.request({{"op", "volume"},
                             {"generation", "f-1"},
                             {"deviceId", "native:out:spare"},
                             {"volume", 0.5}}),
            R"({"error":"Stale audio generation.","id":1001,"ok":false})");
  // Still answering, and the device is gone from the list.
  const auto list = nlohmann::json::parse(process.request({{"op", "list"}}));
  for (const auto& device : list.at("devices")) EXPECT_NE(device.at("deviceId"), removed);

  const auto& param = std::get<1>(GetParam());
  ASSERT_EQ(process.request(startRequest(param.remainingInputs, param.remainingOutputs, "f-2")),
            R"({"generation":"f-2","id":1003,"ok":true})");
  FrameLog log(param.remainingInputs.size());
  for (int i = 0; i < 10; ++i) log.add(process.nextEvent("frames", 2s).json);
  EXPECT_EQ(log.firstSamples.front(), 0u);
  EXPECT_EQ(process.finish(10s), 0);
  EXPECT_EQ(process.child().errors(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DeviceRemovalTest,
    ::testing::Combine(::testing::ValuesIn(allServerKinds()),
                       ::testing::Values(Removal{"Output",
                                                 "native:out:speaker",
                                                 {"native:in:mic", "native:in:other_mic"},
                                                 {"native:out:spare"}},
                                         Removal{"Microphone",
                                                 "native:in:other_mic",
                                                 {"native:in:mic"},
                                                 {"native:out:speaker", "native:out:spare"}})),
    [](const auto& test) {
      return serverName(std::get<0>(test.param)) + "_" + std::get<1>(test.param).name;
    });

// Keeps the whole server frozen for the scope; thaws it whatever happens to the test.
class Freeze {
 public:
  explicit Freeze(SoundServer& server) : server_(&server) { server.signal(SIGSTOP); }
  ~Freeze() { thaw(); }
  void thaw() {
    if (server_ != nullptr) server_->signal(SIGCONT);
    server_ = nullptr;
  }

 private:
  SoundServer* server_;
};

class FrozenServerTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_.addNullSink("speaker", "Speaker");
    server_.addNullSource("mic", "Mic");
    process_ = std::make_unique<AudioProcess>(server_);
    ASSERT_EQ(process_->request(startRequest({"native:in:mic"}, {"native:out:speaker"}, "z")),
              R"({"generation":"z","id":1000,"ok":true})");
    process_->nextEvent("frames", 2s);
  }

  std::unique_ptr<SoundServer> started_ = startSoundServer(GetParam());
  SoundServer& server_ = *started_;
  std::unique_ptr<AudioProcess> process_;
};

// Closing a device waits for the server; a server that never answers must not take the
// process with it.
TEST_P(FrozenServerTest, StopAnswersAndTheProcessStaysResponsive) {
  Freeze freeze(server_);
  const auto before = Clock::now();
  EXPECT_EQ(process_->request({{"op", "stop"}}, 10s), R"({"id":1001,"ok":true})");
  EXPECT_LT(Clock::now() - before, scaled(5s));
  process_->discardEvents(0ms);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(process_->request({{"op", "play"},
                                 {"generation", "z"},
                                 {"deviceId", "native:out:speaker"},
                                 {"samples", {1, 2, 3}}},
                                2s),
              R"({"error":"Stale audio generation.","id":)" + std::to_string(1002 + i) +
                  R"(,"ok":false})");
  }
  EXPECT_FALSE(process_->nextEvent(200ms).has_value());

  // Once the server answers again, the devices it held can be opened anew.
  freeze.thaw();
  ASSERT_EQ(process_->request(startRequest({"native:in:mic"}, {"native:out:speaker"}, "z2")),
            R"({"generation":"z2","id":1005,"ok":true})");
  EXPECT_EQ(process_->nextEvent("frames", 2s).json.at("generation"), "z2");
  EXPECT_EQ(process_->finish(10s), 0);
  EXPECT_EQ(process_->child().errors(), "");
}

TEST_P(FrozenServerTest, EndOfInputEndsTheProcessWhileTheServerIsFrozen) {
  Freeze freeze(server_);
  EXPECT_EQ(process_->finish(10s), 0);
  EXPECT_EQ(process_->child().errors(), "");
}

TEST_P(FrozenServerTest, AStallReportedByTheTickDoesNotHangEither) {
  Freeze freeze(server_);
  // The callbacks of both devices stop with the server within a few milliseconds of each
  // other; which one the health check finds past 750 ms first depends on the order of their
  // last callbacks, so either may be named. Inputs-first at one tick is the virtual backend's.
  const Line error = process_->nextEvent("error", 10s);
  const auto named = [](const char* device) {
    return std::string(R"({"error":")") + kDeviceFailed + device +
           R"(","generation":"z","type":"error"})";
  };
  EXPECT_TRUE(error.text == named("native:in:mic") || error.text == named("native:out:speaker"))
      << error.text;
  EXPECT_EQ(process_->request({{"op", "stop"}}, 5s), R"({"id":1001,"ok":true})");
  EXPECT_EQ(process_->finish(10s), 0);
  EXPECT_EQ(process_->child().errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, FrozenServerTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

}  // namespace
}  // namespace orvel::test
