// The line protocol while a configuration runs on real (virtual) devices: replies come between
// frames events, a failed request with an id leaves the configuration running, and the same
// failure without id stops it and reports the generation it had.
#include <optional>
#include <string>
#include <vector>

#include "audio_process.h"

namespace orvel::test {
namespace {

// The part after the prefix must equal the device name given to the server in SetUpTestSuite.
const std::string kMic = "native:in:orvel_test_mic";
const std::string kSpeaker = "native:out:orvel_test_speaker";

// Each test begins with generation g1 running on both devices and ends with a check that the
// process exits cleanly.
class ActiveConfigurationProcessTest : public AudioProcessTest {
 protected:
  static void SetUpTestSuite() {
    // The base creates the server, so it has to run before devices are added. They then serve
    // every test of the suite.
    AudioProcessTest::SetUpTestSuite();
    server().addNullSource("orvel_test_mic", "Test Mic", {"rate=24000", "channels=1"});
    server().addNullSink("orvel_test_speaker", "Test Speaker", {"rate=24000", "channels=1"});
  }

  void SetUp() override {
    process_ = start();
    send("{\"generation\":\"g1\",\"id\":1,\"inputs\":[\"" + kMic +
         "\"],\"op\":\"start\",\"outputs\":[\"" + kSpeaker + "\"]}");
    // The streamed health text is evaluated only when the comparison fails.
    ASSERT_EQ(nextReply(), "{\"generation\":\"g1\",\"id\":1,\"ok\":true}") << serverHealth();
  }

  void TearDown() override {
    // The end of input is what makes the process leave. Status 0 and an empty error stream are
    // expected even after tests that provoke failures.
    process_->closeInput();
    EXPECT_EQ(process_->wait(kProcessTimeout), 0);
    EXPECT_EQ(process_->errors(), "");
  }

  void send(const std::string& line) { process_->write(line + "\n"); }

  // The next line that is not a frames event; counts the frames events passed over.
  std::string nextReply() {
    for (;;) {
      const std::optional<std::string> line = process_->readLine(kProcessTimeout);
      // A visible text instead of an exception lets the caller's comparison show which reply was
      // missing.
      if (!line) return "<nothing within the time limit>";
      // Keys are written in ascending order, so a frames event begins with firstSample, while
      // replies and error events begin with another key.
      if (line->rfind("{\"firstSample\":", 0) == 0) {
        EXPECT_NE(line->find("\"generation\":\"g1\",\"type\":\"frames\"}"), std::string::npos);
        ++framesSeen_;
        continue;
      }
      return *line;
    }
  }

  // An id of 0 leaves the member out. The rest must bring its own leading comma: with
  // ",\"volume\":0.5" and id 3 the line ends in "id":3,"op":"volume","volume":0.5}.
  std::string output(const std::string& op, const std::string& rest, int id) {
    return "{\"deviceId\":\"" + kSpeaker + "\",\"generation\":\"g1\"," +
           (id != 0 ? "\"id\":" + std::to_string(id) + "," : "") + "\"op\":\"" + op + "\"" + rest +
           "}";
  }

  std::unique_ptr<ChildProcess> process_;
  int framesSeen_ = 0;
};

TEST_F(ActiveConfigurationProcessTest, OutputCommandsSucceed) {
  send(output("play", ",\"samples\":[0,100,-100,32767,-32768]", 2));
  EXPECT_EQ(nextReply(), "{\"id\":2,\"ok\":true}");
  send(output("volume", ",\"volume\":0.5", 3));
  EXPECT_EQ(nextReply(), "{\"id\":3,\"ok\":true}");
  send(output("flush", "", 4));
  EXPECT_EQ(nextReply(), "{\"id\":4,\"ok\":true}");
  // The next line is read directly rather than through nextReply, so a stray reply to this command
  // would fail the prefix check below.
  send(output("play", ",\"samples\":[1]", 0));  // no id: no line, and nothing else
  // Frames events keep coming between the replies.
  const std::optional<std::string> frames = process_->readLine(kProcessTimeout);
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(frames->rfind("{\"firstSample\":", 0), 0u) << *frames;
  send("{\"id\":5,\"op\":\"stop\"}");
  EXPECT_EQ(nextReply(), "{\"id\":5,\"ok\":true}");
}

TEST_F(ActiveConfigurationProcessTest, FailureWithIdLeavesTheConfigurationRunning) {
  send("{\"deviceId\":\"native:out:elsewhere\",\"generation\":\"g1\",\"id\":2,\"op\":\"flush\"}");
  EXPECT_EQ(
      nextReply(),
      "{\"error\":\"Output is not part of the active configuration.\",\"id\":2,\"ok\":false}");
  send(output("play", ",\"samples\":[]", 3));
  EXPECT_EQ(nextReply(), "{\"error\":\"Invalid playback frame size.\",\"id\":3,\"ok\":false}");
  send("{\"id\":4,\"op\":\"nope\"}");
  EXPECT_EQ(nextReply(), "{\"error\":\"Unknown native audio command.\",\"id\":4,\"ok\":false}");
  // Success for a g1 command shows that none of the three failures above ended the generation.
  send(output("volume", ",\"volume\":1", 5));
  EXPECT_EQ(nextReply(), "{\"id\":5,\"ok\":true}") << "still the current generation";
}

TEST_F(ActiveConfigurationProcessTest, FailureWithoutIdStopsTheConfiguration) {
  const std::vector<std::string> failures = {
      output("play", ",\"samples\":[]", 0),
      "{\"deviceId\":\"native:out:elsewhere\",\"generation\":\"g1\",\"op\":\"volume\",\"volume\":"
      "1}",
      "{\"op\":\"nope\"}",
      "not json",
  };
  // Matched to failures by index. The parse message is taken from the JSON library at run time
  // instead of being spelled out here.
  const std::vector<std::string> events = {
      "{\"error\":\"Invalid playback frame size.\",\"generation\":\"g1\",\"type\":\"error\"}",
      "{\"error\":\"Output is not part of the active configuration.\",\"generation\":\"g1\","
      "\"type\":\"error\"}",
      "{\"error\":\"Unknown native audio command.\",\"generation\":\"g1\",\"type\":\"error\"}",
      errorEvent(requestReadMessage("not json"), "g1"),
  };
  for (std::size_t i = 0; i < failures.size(); ++i) {
    SCOPED_TRACE(failures[i]);
    // The first round uses the configuration from SetUp. Each later round needs a new start
    // because the failure before it stopped the old one; g1 may be used again.
    if (i > 0) {
      send("{\"generation\":\"g1\",\"id\":1,\"inputs\":[\"" + kMic +
           "\"],\"op\":\"start\",\"outputs\":[\"" + kSpeaker + "\"]}");
      ASSERT_EQ(nextReply(), "{\"generation\":\"g1\",\"id\":1,\"ok\":true}") << serverHealth();
    }
    send(failures[i]);
    std::string expected = events[i];
    // errorEvent ends with a line feed, but the lines read back are compared without one.
    if (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(nextReply(), expected);
    // Stopped: the generation is gone, and no frames event comes before the next reply.
    const int framesBefore = framesSeen_;
    // This request carries an id, so its refusal is a reply and not another error event. Had
    // frames still been flowing, nextReply would have counted them on the way to it.
    send(output("volume", ",\"volume\":1", 6));
    EXPECT_EQ(nextReply(), "{\"error\":\"Stale audio generation.\",\"id\":6,\"ok\":false}");
    EXPECT_EQ(framesSeen_, framesBefore);
  }
}

}  // namespace
}  // namespace orvel::test
