// A desktop's graph does not stay still under a conversation: a power-saving setup forces a
// longer cycle, the last low-latency client leaves, a player asks for a cycle of its own, the
// graph's rate follows a device. Through all of it the frame clock goes on sample for sample,
// nothing fails, the conversation is heard afterwards, and a client that asks for a shorter
// cycle gets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <ostream>
#include <thread>

#include "audio_process.h"
#include "frames.h"
#include "pipewire_server.h"
#include "tones.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

constexpr double kAmplitude = 0.5;
const double kToneRms = kAmplitude / std::sqrt(2.0);
const std::string kSpeaker = "native:out:speaker";
const std::string kLoopback = "native:in:speaker.monitor";

// One thing done to the graph, and how long the conversation runs on after it.
struct GraphStep {
  std::string key;  // a key of the "settings" metadata; "" starts a low-latency player instead
  std::string value;
  std::chrono::milliseconds after;
};

struct GraphCase {
  std::string name;
  std::vector<GraphStep> before;  // done before the conversation starts
  std::vector<GraphStep> during;
};

const std::vector<GraphCase>& graphCases() {
  static const std::vector<GraphCase> cases = {
      {"QuantumForcedAndReleased",
       {},
       {{"clock.force-quantum", "256", 2s},
        {"clock.force-quantum", "2048", 3s},
        {"clock.force-quantum", "0", 3s}}},
      {"RateChangedAndRestored",
       {},
       {{"clock.force-rate", "44100", 3s}, {"clock.force-rate", "0", 3s}}},
      {"LowLatencyClientJoinsAndLeaves", {}, {{"", "", 0ms}}},
      {"StartUnderLongCycle",
       {{"clock.force-quantum", "2048", 500ms}},
       {{"clock.force-quantum", "2048", 3s}, {"clock.force-quantum", "0", 2s}}},
  };
  return cases;
}

struct Param {
  ServerKind server;
  std::size_t graphCase;
};

void PrintTo(const Param& param, std::ostream* out) {
  *out << serverName(param.server) << ", " << graphCases()[param.graphCase].name;
}

std::vector<Param> params() {
  std::vector<Param> all;
  for (const ServerKind kind : allServerKinds()) {
    if (!isPipeWire(kind)) continue;
    for (std::size_t i = 0; i < graphCases().size(); ++i) all.push_back({kind, i});
  }
  return all;
}

class GraphChangesTest : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    server_.addNullSink("speaker", "Speaker");
    process_ = std::make_unique<AudioProcess>(server_);
  }

  void TearDown() override {
    if (process_) {
      EXPECT_EQ(process_->finish(10s), 0);
      EXPECT_EQ(process_->child().errors(), "");
    }
  }

  PipeWireServer& pipewire() { return static_cast<PipeWireServer&>(server_); }

  // Reads every event for `span`: each must be the frames event that follows the last one.
  void listen(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      auto event = process_->nextEvent(2s);
      ASSERT_TRUE(event) << "no event for 2 s";
      ASSERT_EQ(event->json.value("type", ""), "frames") << event->text;
      log_.add(event->json);
      ASSERT_EQ(log_.jumps, 0u) << "the frame clock skipped at event " << log_.firstJump
                                << ": firstSample " << log_.firstSamples[log_.firstJump - 1]
                                << " then " << log_.firstSamples[log_.firstJump];
    }
  }

  void play(const std::vector<std::int16_t>& samples) {
    for (std::size_t begin = 0; begin < samples.size(); begin += 4800) {
      const std::size_t end = std::min(samples.size(), begin + 4800);
      process_->send(
          {{"op", "play"},
           {"generation", "call-1"},
           {"deviceId", kSpeaker},
           {"samples", std::vector<std::int16_t>(samples.begin() + begin, samples.begin() + end)}});
    }
  }

  std::unique_ptr<SoundServer> started_ = startSoundServer(GetParam().server);
  SoundServer& server_ = *started_;
  std::unique_ptr<AudioProcess> process_;
  FrameLog log_{1};
};

TEST_P(GraphChangesTest, FrameClockNeverSkipsAndTheToneIsHeardAfter) {
  const GraphCase& graph = graphCases()[GetParam().graphCase];
  for (const GraphStep& step : graph.before) {
    ASSERT_NO_THROW(pipewire().setGraphSetting(step.key, step.value));
    std::this_thread::sleep_for(step.after);
  }
  ASSERT_EQ(process_->request(startRequest({kLoopback}, {kSpeaker}, "call-1")),
            R"({"generation":"call-1","id":1000,"ok":true})");
  ASSERT_NO_FATAL_FAILURE(listen(1s));
  for (const GraphStep& step : graph.during) {
    if (step.key.empty()) {
      // Joins for two seconds, twice, with the conversation running on in between, and gets
      // the cycle it asks for: 128 samples at 48 kHz.
      for (int round = 0; round < 2; ++round) {
        ChildProcess player = pipewire().playSilence("speaker", "128", 2);
        auto cycles = std::async(std::launch::async, [this] {
          std::this_thread::sleep_for(700ms);
          return pipewire().graphCyclesUs(600ms);
        });
        ASSERT_NO_FATAL_FAILURE(listen(3s));
        EXPECT_EQ(player.wait(5s), 0) << player.errors();
        std::vector<std::int64_t> measured = cycles.get();
        ASSERT_FALSE(measured.empty());
        std::nth_element(measured.begin(), measured.begin() + measured.size() / 2, measured.end());
        EXPECT_NEAR(measured[measured.size() / 2], 2667, 50) << "the cycle the graph ran at";
      }
      continue;
    }
    ASSERT_NO_THROW(pipewire().setGraphSetting(step.key, step.value));
    ASSERT_NO_FATAL_FAILURE(listen(step.after));
  }

  // The conversation is still heard: a tone played now comes back at its level.
  const std::size_t from = log_.samples[0].size();
  play(tone(1000.0, kAmplitude, kRate));
  ASSERT_NO_FATAL_FAILURE(listen(2500ms));
  const auto& heard = log_.samples[0];
  const std::size_t onset = firstLoudBlock(heard, kToneRms / 4, from);
  ASSERT_LT(onset, heard.size()) << "the tone never came back";
  const std::size_t begin = onset + 2 * kFrame;
  ASSERT_LE(begin + kRate / 2, heard.size());
  EXPECT_NEAR(rms(heard, begin, begin + kRate / 2), kToneRms, kToneRms * 0.25);
}

// orvel-audio's nodes in the graph: its own streams' natively, those pipewire-pulse made for its
// streams otherwise.
std::vector<std::map<std::string, std::string>> nodesOf(pid_t pid, const PipeWireServer& graph) {
  std::vector<std::map<std::string, std::string>> nodes;
  for (const auto& listed : graph.objects("Node")) {
    const auto props = graph.properties(listed.first);
    const auto owner = props.find("application.process.id");
    const auto name = props.find("node.name");
    if ((owner != props.end() && owner->second == std::to_string(pid)) ||
        (name != props.end() && name->second == "orvel-audio")) {
      nodes.push_back(props);
    }
  }
  return nodes;
}

class GraphGuestTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  std::unique_ptr<SoundServer> started_ = startSoundServer(GetParam());
  SoundServer& server_ = *started_;
};

TEST_P(GraphGuestTest, NodesHoldNoQuantumAndAskForNoShorterCycleThanTheDefault) {
  if (!isPipeWire(GetParam())) GTEST_SKIP() << "PulseAudio has no graph cycle to hold";
  server_.addNullSink("speaker", "Speaker");
  AudioProcess process(server_);
  ASSERT_EQ(process.request(startRequest({kLoopback}, {kSpeaker}, "call-1")),
            R"({"generation":"call-1","id":1000,"ok":true})");
  const auto& pipewire = static_cast<PipeWireServer&>(server_);
  const auto nodes = nodesOf(process.child().pid(), pipewire);
  EXPECT_EQ(nodes.size(), 2u);
  for (const auto& props : nodes) {
    const auto lock = props.find("node.lock-quantum");
    EXPECT_TRUE(lock == props.end() || lock->second == "false") << lock->second;
    const auto found = props.find("node.latency");
    ASSERT_NE(found, props.end());
    const std::string& latency = found->second;
    SCOPED_TRACE(latency);
    const std::size_t slash = latency.find('/');
    ASSERT_NE(slash, std::string::npos);
    const double frames = std::stod(latency.substr(0, slash));
    const double rate = std::stod(latency.substr(slash + 1));
    // The graph's default cycle: 1024 frames at 48 kHz.
    EXPECT_GE(frames * 48000, 1024 * rate);
  }
  EXPECT_EQ(process.finish(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, GraphGuestTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

INSTANTIATE_TEST_SUITE_P(Servers, GraphChangesTest, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& param) {
                           return serverName(param.param.server) + "_" +
                                  graphCases()[param.param.graphCase].name;
                         });

}  // namespace
}  // namespace orvel::test
