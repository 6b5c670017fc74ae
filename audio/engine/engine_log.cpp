/*
 * Turns the engine's state into printf-style lines, under "device" for opening and failure and
 * "clock" for the frame timeline. The functions only read the endpoints they are given.
 * Engine::open and the tick call them at the moment something changes, so the figures are live
 * readings of atomics and ring sizes, not stored history.
 */
#include "engine_log.h"

#include <string>

#include "clock.h"
#include "diagnostic_log.h"

namespace orvel {

namespace {

// A template because the library's capture and playback halves are separate struct types with the
// same member names. The period is in frames at the device's own rate: 1024 frames at 48000 Hz
// give 21.3 ms, and a rate of zero gives 0.0 instead of a division by zero.
template <class Side>
void logOpenedSide(const Endpoint& endpoint, const Side& side) {
  const double periodMs = side.internalSampleRate != 0
                              ? 1000.0 * side.internalPeriodSizeInFrames / side.internalSampleRate
                              : 0.0;
  ORVEL_LOG("device",
            "opened %s: %s, %u channel(s) at %u Hz (asked %s, %u at %u Hz), period %u frames "
            "x %u (%.1f ms)",
            endpoint.key.c_str(), ma_get_format_name(side.internalFormat), side.internalChannels,
            side.internalSampleRate, ma_get_format_name(side.format), side.channels,
            endpoint.device.sampleRate, side.internalPeriodSizeInFrames, side.internalPeriods,
            periodMs);
}

}  // namespace

void logOpened(const Endpoint& endpoint) {
  if (!diagnostics::on()) return;
  if (endpoint.input) {
    logOpenedSide(endpoint, endpoint.device.capture);
  } else {
    logOpenedSide(endpoint, endpoint.device.playback);
  }
}

void logUnhealthy(const Endpoint& endpoint) {
  if (!diagnostics::on()) return;
  // The flag wins when both causes hold; the silence is measured afresh here, so it can slightly
  // exceed what the health check saw.
  if (endpoint.failed.load()) {
    ORVEL_LOG("device",
              "%s failed: the platform reported it stopped or rerouted, or a block was lost",
              endpoint.key.c_str());
  } else {
    ORVEL_LOG("device", "%s failed: no callback for %lld ms", endpoint.key.c_str(),
              static_cast<long long>(steadyNowMs() - endpoint.lastCallbackMs.load()));
  }
}

// Must run before the rings are flushed and firstSample moves on, or the backlogs would read as
// empty.
void logResynchronised(std::uint64_t firstSample, std::int64_t lateNs,
                       const std::vector<std::unique_ptr<Endpoint>>& inputs) {
  if (!diagnostics::on()) return;
  std::string backlogs;
  for (const auto& endpoint : inputs) {
    backlogs += (backlogs.empty() ? "" : ", ") + endpoint->key + " " +
                std::to_string(endpoint->ring.size());
  }
  ORVEL_LOG("clock", "resynchronised at sample %llu: tick %.1f ms late, backlogs %s",
            static_cast<unsigned long long>(firstSample), lateNs / 1e6, backlogs.c_str());
}

void logMicrophonePaused(const Endpoint& endpoint, std::int64_t silentMs) {
  ORVEL_LOG("clock", "%s delivered nothing for %lld ms: the frames wait for it and catch up",
            endpoint.key.c_str(), static_cast<long long>(silentMs));
}

void logFilledWithSilence(const Endpoint& endpoint, std::uint64_t missing) {
  ORVEL_LOG("clock",
            "%s never delivered %llu samples of a frame: silence takes their place until the "
            "frames have caught up",
            endpoint.key.c_str(), static_cast<unsigned long long>(missing));
}

// With a largest hand-over of 1024 the line reads 1744, 3488, 5760 and 3008.
void logHandOvers(std::uint32_t largest, const BacklogLimits& limits) {
  ORVEL_LOG("clock",
            "microphones hand over up to %u samples at once: backlog kept between %llu and "
            "%llu, at most %llu, a timeline starts with %llu",
            largest, static_cast<unsigned long long>(limits.slowBelow),
            static_cast<unsigned long long>(limits.fastAbove),
            static_cast<unsigned long long>(limits.most),
            static_cast<unsigned long long>(limits.start));
}

}  // namespace orvel
