// What each device stream asks of a PulseAudio-protocol server, by server.
#include "pulse_stream_attributes.h"

#include <gtest/gtest.h>

namespace orvel::platform {
namespace {

TEST(ProtocolServer, IsToldFromTheServersName) {
  const struct {
    const char* name;
    ProtocolServer server;
  } cases[] = {
      {"pulseaudio", ProtocolServer::PulseAudio},
      {"PulseAudio (on PipeWire 0.3.65)", ProtocolServer::PipeWire},
      {"PulseAudio (on PipeWire 1.4.2)", ProtocolServer::PipeWire},
      {"PulseAudio (on PipeWire)", ProtocolServer::PipeWire},
      {"", ProtocolServer::PulseAudio},
      {nullptr, ProtocolServer::PulseAudio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(no name)");
    EXPECT_EQ(protocolServerNamed(c.name), c.server);
  }
}

// A fragment short of the outputs' two graph cycles by even one sample drifts against their
// requests again, so it must come out whole at every rate.
TEST(CaptureAttributes, FragmentIsAPeriodOrTwoWholeGraphCycles) {
  const struct {
    std::uint32_t rate;
    ProtocolServer server;
    std::uint32_t fragmentFrames;
  } cases[] = {
      {24000, ProtocolServer::PulseAudio, 480}, {48000, ProtocolServer::PulseAudio, 960},
      {24000, ProtocolServer::PipeWire, 512},   {48000, ProtocolServer::PipeWire, 1024},
      {44100, ProtocolServer::PipeWire, 941},   {16000, ProtocolServer::PipeWire, 342},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, server " << static_cast<int>(c.server));
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, c.rate, 1};
    const std::uint32_t periodFrames = c.rate / 50;
    const pa_buffer_attr attributes = captureAttributes(spec, periodFrames, c.server);
    EXPECT_EQ(attributes.fragsize, c.fragmentFrames * sizeof(float));
    // The backlog the server may keep does not follow the fragment.
    EXPECT_EQ(attributes.maxlength, 25 * periodFrames * sizeof(float));
  }
}

}  // namespace
}  // namespace orvel::platform
