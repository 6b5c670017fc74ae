// What each server made of an output stream the process opened: how often it wakes the
// server, the process and everything else that plays through the same graph.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "audio_process.h"

namespace orvel::test {
namespace {

using namespace std::chrono_literals;

class OutputStreamTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    server_.addNullSink("speaker", "Speaker");
    process_ = std::make_unique<AudioProcess>(server_);
    ASSERT_EQ(process_->request(
                  startRequest({"native:in:speaker.monitor"}, {"native:out:speaker"}, "call-1")),
              R"({"generation":"call-1","id":1000,"ok":true})");
  }

  void TearDown() override {
    EXPECT_EQ(process_->finish(10s), 0);
    EXPECT_EQ(process_->child().errors(), "");
  }

  std::unique_ptr<SoundServer> started_ = startSoundServer(GetParam());
  SoundServer& server_ = *started_;
  std::unique_ptr<AudioProcess> process_;
};

// The first capture of `pattern` in `text`, or "" when it does not occur.
std::string firstMatch(const std::string& text, const std::string& pattern) {
  std::smatch match;
  return std::regex_search(text, match, std::regex(pattern)) ? match[1].str() : "";
}

TEST_P(OutputStreamTest, TheServerWakesForItLessOftenThanItsDefaults) {
  if (server_.kind() == ServerKind::PulseAudio) {
    // PulseAudio would run the sink at 5 ms for a 20 ms target; the process asks for a period.
    const std::string sinks = server_.pactl({"list", "sinks"});
    EXPECT_EQ(firstMatch(sinks, R"(Latency: \d+ usec, configured (\d+) usec)"), "20000") << sinks;
  } else {
    // PipeWire's graph runs at the shortest node latency, rounded down to a power of two at
    // its own rate: 256 or more at 24 kHz keeps a cycle of 512 samples at its default 48 kHz,
    // where the defaults would give 128 and make the whole graph wake every 5.3 ms.
    const std::string inputs = server_.pactl({"list", "sink-inputs"});
    const std::string latency = firstMatch(inputs, R"(node\.latency = "(\d+)/24000")");
    ASSERT_FALSE(latency.empty()) << inputs;
    EXPECT_GE(std::stoi(latency), 256) << inputs;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, OutputStreamTest, ::testing::ValuesIn(allServerKinds()),
                         ServerKindName());

}  // namespace
}  // namespace orvel::test
