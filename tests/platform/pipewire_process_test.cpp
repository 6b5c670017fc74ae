// orvel-audio, given the environment of a PipeWire server, opens its devices over PipeWire's
// own protocol: its streams are the PipeWire backend's, not pipewire-pulse's.
#include <gtest/gtest.h>

#include <string>

#include "audio_process.h"
#include "pipewire_server.h"

namespace orvel::test {
namespace {

// The properties of the one stream of `kind` ("sink-inputs" or "source-outputs").
std::string streamProperties(const SoundServer& server, const std::string& kind) {
  return server.pactl({"list", kind});
}

TEST(PipeWireProcess, OrvelAudioStreamsOverPipeWiresOwnProtocol) {
  PipeWireServer server(ServerKind::PipeWire);
  server.addNullSink("orvel_speaker", "Orvel Speaker");
  AudioProcess process(server);
  const auto list = nlohmann::json::parse(process.request({{"op", "list"}}));
  ASSERT_TRUE(list.at("ok").get<bool>()) << list.dump();
  EXPECT_EQ(list.at("devices").size(), 2u) << list.dump();
  const auto started = nlohmann::json::parse(process.request(
      startRequest({"native:in:orvel_speaker.monitor"}, {"native:out:orvel_speaker"}, "call-1")));
  ASSERT_TRUE(started.at("ok").get<bool>()) << started.dump();
  for (const char* kind : {"sink-inputs", "source-outputs"}) {
    const std::string properties = streamProperties(server, kind);
    // What the backend names its streams and asks of the graph; pipewire-pulse's streams
    // carry the PulseAudio client's names and latency, client.api "pipewire-pulse" and
    // pulse.server.type.
    EXPECT_NE(properties.find("node.name = \"orvel-audio\""), std::string::npos) << properties;
    EXPECT_NE(properties.find("node.latency = \"512/24000\""), std::string::npos) << properties;
    EXPECT_EQ(properties.find("pulse.server.type"), std::string::npos) << properties;
    EXPECT_EQ(properties.find("pipewire-pulse"), std::string::npos) << properties;
  }
  EXPECT_EQ(nlohmann::json::parse(process.request({{"op", "stop"}})).at("ok"), true);
  EXPECT_EQ(process.finish(std::chrono::milliseconds(5000)), 0);
}

}  // namespace
}  // namespace orvel::test
