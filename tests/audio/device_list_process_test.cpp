// "list" against a real sound server with virtual devices: identifiers built from the server's
// stable device names, microphones before outputs, and names shown as the server gives them.
#include <set>
#include <string>
#include <vector>

#include "audio_process.h"

namespace orvel::test {
namespace {

std::string entry(const std::string& deviceId, bool input, const std::string& label) {
  return "{\"deviceId\":\"" + deviceId + "\",\"groupId\":\"\",\"kind\":\"" +
         (input ? "audioinput" : "audiooutput") + "\",\"label\":\"" + label + "\"}";
}

class DeviceListProcessTest : public AudioProcessTest {
 protected:
  std::string listReply(int id) {
    const CommandResult result = run("{\"id\":" + std::to_string(id) + ",\"op\":\"list\"}\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitStatus, 0);
    return result.out;
  }
};

TEST_F(DeviceListProcessTest, ListsEveryMicrophoneThenEveryOutput) {
  EXPECT_EQ(listReply(1), "{\"devices\":[],\"id\":1,\"ok\":true}\n") << "no devices yet";

  // Sinks first, so that the server's own order does not already put microphones first.
  server().addNullSink("orvel_speaker_a", "Twin Speaker");
  server().addNullSink("orvel_speaker_b", "Twin Speaker");
  server().addNullSource("orvel_mic", "Kitchen Mikrofon Küche");
  server().addNullSource("orvel_mic_twin", "Kitchen Mikrofon Küche");
  server().addPipeSource("orvel_pipe", "Pipe Mic", server().directory() + "/mic.fifo", 24000, 1);

  const std::vector<PulseDevice> sources = server().listSources();
  const std::vector<PulseDevice> sinks = server().listSinks();
  ASSERT_EQ(sources.size(), 5u) << "two monitors, two null sources and the pipe source";
  ASSERT_EQ(sinks.size(), 2u);

  std::string devices;
  for (const auto& source : sources) {
    devices +=
        (devices.empty() ? "" : ",") + entry("native:in:" + source.name, true, source.description);
  }
  for (const auto& sink : sinks) {
    devices += "," + entry("native:out:" + sink.name, false, sink.description);
  }
  const auto reply = [&devices](int id) {
    return "{\"devices\":[" + devices + "],\"id\":" + std::to_string(id) + ",\"ok\":true}\n";
  };
  EXPECT_EQ(listReply(2), reply(2));

  // The pieces the expectation is built from, spelled out.
  std::set<std::string> names;
  for (const auto& source : sources) names.insert(source.name);
  EXPECT_EQ(names, (std::set<std::string>{"orvel_speaker_a.monitor", "orvel_speaker_b.monitor",
                                          "orvel_mic", "orvel_mic_twin", "orvel_pipe"}));
  EXPECT_EQ(sinks[0].description, sinks[1].description);
  EXPECT_NE(sinks[0].name, sinks[1].name);
  EXPECT_NE(devices.find(entry("native:in:orvel_mic", true, "Kitchen Mikrofon Küche")),
            std::string::npos);
  EXPECT_NE(devices.find(entry("native:in:orvel_mic_twin", true, "Kitchen Mikrofon Küche")),
            std::string::npos);
  EXPECT_NE(devices.find(entry("native:out:orvel_speaker_a", false, "Twin Speaker")),
            std::string::npos);
  EXPECT_NE(
      devices.find(entry("native:in:orvel_speaker_b.monitor", true, "Monitor of Twin Speaker")),
      std::string::npos);

  // The list is read afresh on every request, and the same devices keep their identifiers.
  EXPECT_EQ(listReply(3), reply(3));
}

TEST_F(DeviceListProcessTest, ListWithoutIdWritesNothingAndLaterRequestsAreAnswered) {
  const CommandResult result = run("{\"op\":\"list\"}\n{\"id\":4,\"op\":\"stop\"}\n");
  EXPECT_EQ(result.out, "{\"id\":4,\"ok\":true}\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitStatus, 0);
}

}  // namespace
}  // namespace orvel::test
