#include "pulse_stream_attributes.h"

#include <cstring>

namespace orvel::platform {

namespace {

constexpr std::uint32_t kDefault = static_cast<std::uint32_t>(-1);

// The server keeps at most the maxlength of a recording while the client does not read it
// (its own main loop held up, or this process's loop thread kept off the processor), and
// drops anything older from the middle of the audio. Half a second covers the longest stall
// the frame clock rides out without resynchronising and costs memory, not latency: the server
// still hands the recording on a fragment at a time.
constexpr std::uint32_t kCapturePeriods = 25;

// pipewire-pulse gives a stream's node a latency from its buffer attributes, and the graph
// runs at the shortest latency any node asks for, rounded down to a power of two: a stream
// asking for less than the graph's default cycle (1024 samples at 48 kHz) makes every client
// on the desktop wake more often for as long as it runs. Each stream here asks for a little
// more than that cycle, so the graph keeps its own, and a client that asks for less gets it.
constexpr std::uint32_t kPipeWireCycleSamples = 1024;
constexpr std::uint32_t kPipeWireRate = 48000;

// An output's node gets (target - 2 * minimum request) / 2 with the latency adjusted: a
// target of 70 ms and requests of 12 ms give it 23 ms, clear of the default cycle. Shorter
// requests would let less wait in the server for the same node latency, but pipewire-pulse
// 0.3.65 then holds back the monitor of the sink for up to seconds once the graph runs at
// 44.1 kHz. A cycle consumes more than a request, so the output is asked for more once a cycle.
constexpr pa_usec_t kPipeWireTargetUs = 70 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kPipeWireRequestUs = 12 * PA_USEC_PER_MSEC;

// A recording's node gets its fragment as its latency, and the recording is handed on a
// fragment at a time: one default cycle, so that the monitor's data arrives in the cycle in
// which the outputs are asked for more and one wakeup serves both. At a rate that does not
// divide evenly the fragment is rounded up to whole samples: one a sample short of the cycle
// would drift against the outputs' requests and ask the graph for a shorter cycle.
std::uint32_t bytes(pa_usec_t duration, const pa_sample_spec& spec) {
  return static_cast<std::uint32_t>(pa_usec_to_bytes(duration, &spec));
}

std::uint32_t bytesOfPipeWireSamples(std::uint32_t samples, const pa_sample_spec& spec) {
  const std::uint64_t frames =
      (std::uint64_t{samples} * spec.rate + kPipeWireRate - 1) / kPipeWireRate;
  return static_cast<std::uint32_t>(frames * pa_frame_size(&spec));
}

}  // namespace

ProtocolServer protocolServerNamed(const char* serverName) {
  const bool pipewire = serverName != nullptr && std::strstr(serverName, "PipeWire") != nullptr;
  return pipewire ? ProtocolServer::PipeWire : ProtocolServer::PulseAudio;
}

pa_buffer_attr captureAttributes(const pa_sample_spec& spec, std::uint32_t periodFrames,
                                 ProtocolServer server) {
  pa_buffer_attr attributes{};
  const auto period = static_cast<std::uint32_t>(periodFrames * pa_frame_size(&spec));
  attributes.maxlength = period * kCapturePeriods;
  attributes.fragsize = server == ProtocolServer::PipeWire
                            ? bytesOfPipeWireSamples(kPipeWireCycleSamples, spec)
                            : period;
  attributes.tlength = kDefault;
  attributes.prebuf = kDefault;
  attributes.minreq = kDefault;
  return attributes;
}

pa_buffer_attr playbackAttributes(const pa_sample_spec& spec, std::uint32_t periodFrames,
                                  ProtocolServer server) {
  pa_buffer_attr attributes{};
  attributes.maxlength = kDefault;
  attributes.prebuf = kDefault;
  attributes.fragsize = kDefault;
  if (server != ProtocolServer::PulseAudio) {
    attributes.tlength = bytes(kPipeWireTargetUs, spec);
    attributes.minreq = bytes(kPipeWireRequestUs, spec);
    return attributes;
  }
  // With its latency adjusted, PulseAudio splits an output's target into the sink's own
  // latency and twice the minimum request. A sink latency of one period fills the sink every
  // 20 ms, at the pace at which the microphones hand on their fragments and the tick takes
  // them, so that one wakeup serves a fill's request, the monitor's data and the frame it
  // completes; a shorter sink would wake this stream, and every recording of the sink's
  // monitor, several times a period. Each fill asks for all it took at once, so the small
  // minimum request adds no wakeups; it only keeps the target, and the audio waiting in the
  // server, short.
  const pa_usec_t period = pa_bytes_to_usec(periodFrames * pa_frame_size(&spec), &spec);
  const std::uint32_t request = bytes(period / 10, spec);
  const std::uint32_t sink = bytes(period, spec);
  attributes.minreq = request;
  attributes.tlength = 2 * (sink + request);
  return attributes;
}

}  // namespace orvel::platform
