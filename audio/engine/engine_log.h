// The engine's lines in the diagnostic log: its devices by identifier and its frame clock,
// whatever platform lies below. Each does nothing while the log is off.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "endpoint.h"
#include "frame_math.h"

namespace orvel {

// What the device was opened with, as the library reports it after the platform's answer.
void logOpened(const Endpoint& endpoint);
// Why the tick's health check found the device gone: failed, or its callbacks stopped.
void logUnhealthy(const Endpoint& endpoint);
// The frame clock skipped ahead: how late the tick was and what each microphone held.
void logResynchronised(std::uint64_t firstSample, std::int64_t lateNs,
                       const std::vector<std::unique_ptr<Endpoint>>& inputs);

// A microphone short of a frame delivered nothing for `silentMs`: the frames wait for it.
void logMicrophonePaused(const Endpoint& endpoint, std::int64_t silentMs);
// A microphone still lacked `missing` samples of a frame after the wait: silence takes their
// place.
void logFilledWithSilence(const Endpoint& endpoint, std::uint64_t missing);
// The largest buffer the microphones hand over at once changed, and with it the backlog the
// timeline keeps.
void logHandOvers(std::uint32_t largest, const BacklogLimits& limits);

}  // namespace orvel
