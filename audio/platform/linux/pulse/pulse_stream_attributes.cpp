#include "pulse_stream_attributes.h"

#include <cstring>

namespace orvel::platform {

namespace {

constexpr std::uint32_t kDefault = static_cast<std::uint32_t>(-1);

// The server keeps at most the maxlength of a recording while the client does not read it
// (its own main loop held up, or this process's loop thread kept off the processor), and
// drops anything older from the middle of the audio. Half a second covers the longest stall
// the frame clock rides out without resynchronising (a backlog of 240 ms) and costs memory,
// not latency: the server still hands the recording on a fragment at a time.
constexpr std::uint32_t kCapturePeriods = 25;

// What an output asks pipewire-pulse for. It gives a stream's node a quarter of its target
// and runs the whole graph at the shortest latency of its nodes, rounded down to a power of
// two at the graph's rate: a 20 ms target would make every client of the graph wake every
// 5.3 ms. 43 ms gives the node 258 samples at 24 kHz, a 512-sample (10.7 ms) cycle at
// PipeWire's default 48 kHz, and the server then keeps about 32 ms queued instead of 15. Its
// minimum request, a quarter of the target, is just over one cycle's worth, so the output is
// asked for more every other cycle.
// Outputs and microphones that both ask for the graph's default cycle (1024 samples) would
// let it run at 21.3 ms and wake the process once a cycle for both, but put 40 ms on the way
// from an output to a monitor's recording (160 ms instead of 120 in the play-to-loopback
// benchmark).
constexpr pa_usec_t kPipeWireTargetUs = 43 * PA_USEC_PER_MSEC;

// pipewire-pulse hands a recording on in whole fragments. A fragment of 20 ms beside outputs
// asked every 21.3 ms drifts against them: for half of every third of a second the monitor's
// data and the output's request leave the server in different cycles, and the process wakes
// 72 times a second instead of 47. A fragment of the outputs' two cycles (1024 samples at
// 48 kHz) arrives with their requests, whenever each device started. It gives the recording's
// node 21.3 ms, so it leaves the graph's cycle to the outputs. At a rate that does not divide
// evenly the fragment is rounded up to whole samples: one a sample short of the two cycles
// would drift again. On PipeWire 0.3.65 this costs no latency (2 ms less from a play request
// to its loopback's frame, on average) and saves a sixth of the process's CPU in a 1+1
// conversation. PipeWire 1.4's pipewire-pulse hands the recording on later with it (15 ms
// on average from a play request to its loopback's frame, the worst of 120 the same), but
// the process wakes 58 times a second instead of 83, and spends a quarter less.
constexpr std::uint32_t kPipeWireFragmentSamples = 1024;
constexpr std::uint32_t kPipeWireRate = 48000;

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
                            ? bytesOfPipeWireSamples(kPipeWireFragmentSamples, spec)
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
    attributes.minreq = kDefault;
    return attributes;
  }
  // With its latency adjusted, PulseAudio splits an output's target length into the sink's
  // own latency and twice the minimum request, and takes half of what is left after the two
  // requests for the sink: one 20 ms period asked for, with the request left to the server
  // (a quarter of the target), gives a 5 ms sink and 5 ms requests. The sink is then filled
  // every 5 ms, and each fill wakes this stream with a request and a microphone on the sink's
  // monitor with data: the messages between the process and the server, not the samples, are
  // what the CPU goes to. A sink of one period is filled every 20 ms, at the pace at which the
  // microphones hand on their fragments and the tick takes them, so that one wakeup serves a
  // fill's request, the monitor's data and the frame it completes: a 1+1 conversation wakes the
  // process 60 times a second instead of 72 with a 16 ms sink, and a play request reaches its
  // loopback's frame 9 ms sooner on average (82 ms at the worst of 120, instead of 94). Each
  // fill still asks for all it took at once, so a small minimum request adds no wakeups; it
  // only keeps the target short: 8 ms requests made the server queue 12 ms more and put a few
  // bursts a frame later on their way to the monitor.
  const pa_usec_t period = pa_bytes_to_usec(periodFrames * pa_frame_size(&spec), &spec);
  const std::uint32_t request = bytes(period / 10, spec);
  const std::uint32_t sink = bytes(period, spec);
  attributes.minreq = request;
  attributes.tlength = 2 * (sink + request);
  return attributes;
}

}  // namespace orvel::platform
