// The buffer attributes each device stream is connected with. They set how often the server,
// the stream and anything recording what it plays wake up, and how much audio waits in the
// server on its way; the figures behind each choice are beside it in the implementation.
#pragma once

#include <pulse/def.h>
#include <pulse/sample.h>
#include <pulse/timeval.h>

#include <cstdint>

namespace orvel::platform {

// `pipewireServer`: the server is PipeWire's pipewire-pulse, which sizes its graph from what
// each stream asks for.

// A microphone, or a sink's monitor, handed on a period at a time (on pipewire-pulse, as
// often as the outputs are asked for more).
pa_buffer_attr captureAttributes(const pa_sample_spec& spec, std::uint32_t periodFrames,
                                 bool pipewireServer);
// An output.
pa_buffer_attr playbackAttributes(const pa_sample_spec& spec, std::uint32_t periodFrames,
                                  bool pipewireServer);

}  // namespace orvel::platform
