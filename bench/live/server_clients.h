// What the whole-process benchmarks set orvel-audio beside: the sound server's own command-line
// clients moving the same audio, and the tones both play.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "sound_server.h"

namespace orvel::bench {

// Output `device`'s tone, 16-bit at 24 kHz, from sample `offset` on; each device its own pitch.
std::vector<std::int16_t> toneFor(std::size_t device, std::size_t offset, std::size_t count);

// One parec per monitor and one pacat per sink ("out0", "out1", ...), all 24 kHz mono 16-bit
// with 20 ms latency, each pacat playing its device's tone for `seconds` and a margin. The
// tone files go into `directory`. Returns once all are started, recorders first in each pair.
std::vector<std::unique_ptr<test::ChildProcess>> startServerClients(const test::SoundServer& server,
                                                                    const std::string& directory,
                                                                    std::size_t devices,
                                                                    double seconds);

// The same over PipeWire's own protocol: one pw-record per sink's monitor and one pw-play per
// sink, 24 kHz mono 16-bit with 20 ms latency, each pw-play playing its device's tone (a WAV
// file made with sox in `directory`) for `seconds` and a margin.
std::vector<std::unique_ptr<test::ChildProcess>> startPipeWireClients(
    const test::SoundServer& server, const std::string& directory, std::size_t devices,
    double seconds);

}  // namespace orvel::bench
