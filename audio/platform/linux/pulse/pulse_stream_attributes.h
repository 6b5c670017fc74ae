// The buffer attributes each device stream is connected with. They set how often the server,
// the stream and anything recording what it plays wake up, and how much audio waits in the
// server on its way; the reason for each choice is beside it in the implementation.
#pragma once

#include <pulse/def.h>
#include <pulse/sample.h>
#include <pulse/timeval.h>

#include <cstdint>

namespace orvel::platform {

// The server behind the protocol, as far as what streams ask of it differs.
enum class ProtocolServer {
  PulseAudio,
  PipeWire,  // PipeWire's pipewire-pulse
};
// From the server's name: "PulseAudio (on PipeWire 0.3.65)" names pipewire-pulse.
ProtocolServer protocolServerNamed(const char* serverName);

// A microphone, or a sink's monitor, handed on a period at a time (on pipewire-pulse, as
// often as the outputs are asked for more).
pa_buffer_attr captureAttributes(const pa_sample_spec& spec, std::uint32_t periodFrames,
                                 ProtocolServer server);
// An output.
pa_buffer_attr playbackAttributes(const pa_sample_spec& spec, std::uint32_t periodFrames,
                                  ProtocolServer server);

}  // namespace orvel::platform
