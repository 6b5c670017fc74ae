#include <stdexcept>

#include "clock.h"
#include "engine.h"
#include "engine_log.h"
#include "frame_math.h"

namespace orvel {

namespace {

constexpr std::int64_t kFramePeriodNs = 20'000'000;
constexpr double kNsPerSample = 1e9 / 24000.0;
constexpr std::int64_t kHealthLimitMs = 750;
constexpr std::int64_t kLatenessLimitNs = 100'000'000;
// How late frames may be while the timeline waits for, and then catches up with, a microphone
// that delivered nothing for longer than the lateness limit: a sound server pauses its graph
// for a few hundred milliseconds while it changes its rate, and then hands on what it
// captured meanwhile. Past the health limit the device is reported instead.
constexpr std::int64_t kPausedLatenessLimitNs = 750'000'000;
constexpr std::uint64_t kResyncSkip = 24000;
// A backlog short of a frame waits for the device at least this long before it looks again.
constexpr std::int64_t kShortfallRecheckNs = 1'000'000;
const FrameResampler frameResampler;

bool healthy(const Endpoint& endpoint) {
  return !endpoint.failed.load() &&
         steadyNowMs() - endpoint.lastCallbackMs.load() <= kHealthLimitMs;
}

}  // namespace

void Engine::tick() {
  if (generation.empty() || callbacksPending_) return;
  const std::int64_t now = steadyNowNs();
  if (now < nextTick) return;

  for (const auto* list : {&inputs, &outputs}) {
    for (const auto& endpoint : *list) {
      if (!healthy(*endpoint)) {
        logUnhealthy(*endpoint);
        throw std::runtime_error("Audio device stopped, changed route, or exceeded its buffer: " +
                                 endpoint->key);
      }
    }
  }
  const std::int64_t late = now - nextTick;
  // Caught up once the frames are back within a period of their time: until then a late
  // delivery or two more may hold them past the lateness limit again.
  if (late <= kFramePeriodNs) catchingUpAfterPause_ = false;
  if (late > (catchingUpAfterPause_ ? kPausedLatenessLimitNs : kLatenessLimitNs)) {
    return resynchronise(now);
  }
  const BacklogLimits limits = backlogLimitsFor(handOverSizes_.largest());
  // After a pause the backlog also holds the audio of the frames that are overdue.
  const std::uint64_t overdue =
      catchingUpAfterPause_ ? static_cast<std::uint64_t>(static_cast<double>(late) / kNsPerSample)
                            : 0;
  std::uint64_t shortfall = 0;
  for (const auto& endpoint : inputs) {
    const std::uint64_t backlog = endpoint->ring.size();
    if (backlog > limits.most + overdue) return resynchronise(now);
    if (backlog < kFrameSamples && kFrameSamples - backlog > shortfall) {
      shortfall = kFrameSamples - backlog;
      const std::int64_t silentMs = steadyNowMs() - endpoint->lastCallbackMs.load();
      if (!catchingUpAfterPause_ && silentMs > kLatenessLimitNs / 1'000'000) {
        catchingUpAfterPause_ = true;
        logMicrophonePaused(*endpoint, silentMs);
      }
    }
  }
  // A microphone short of a frame is waited for: a graph that changes its cycle, or loses a
  // cycle's delivery, leaves a gap that the next deliveries and the drift correction make up
  // for, where dropping a second of every microphone's audio would not. The frames catch up
  // once the audio is there.
  if (shortfall > 0) {
    const auto untilThere =
        static_cast<std::int64_t>(static_cast<double>(shortfall) * kNsPerSample);
    shortUntil_ = now + (untilThere > kShortfallRecheckNs ? untilThere : kShortfallRecheckNs);
    return;
  }
  shortUntil_ = 0;

  framesLine_.begin(firstSample);
  for (const auto& endpoint : inputs) {
    float taken[kFrameSamples + 1] = {};
    float stretched[kFrameSamples];
    std::int16_t samples[kFrameSamples];
    const std::size_t count = samplesToConsume(endpoint->ring.size(), limits);
    endpoint->ring.pop(taken, count);
    frameResampler(taken, count, stretched);
    toPcm16Frame(stretched, samples);
    framesLine_.add(samples, kFrameSamples);
  }
  framesLine_.finish(generation);
  if (lines_) {
    lines_(framesLine_.line());
  } else {
    // A sink of JSON values gets the event as the line reads back: the same object.
    sink_(nlohmann::json::parse(framesLine_.line()));
  }
  firstSample += kFrameSamples;
  nextTick += kFramePeriodNs;
  const std::uint32_t handOverBefore = handOverSizes_.largest();
  handOverSizes_.framed(delivered(), inputs.size());
  if (handOverSizes_.largest() != handOverBefore) {
    logHandOvers(handOverSizes_.largest(), backlogLimitsFor(handOverSizes_.largest()));
  }
}

void Engine::resynchronise(std::int64_t now) {
  logResynchronised(firstSample, now - nextTick, inputs);
  firstSample += kResyncSkip;
  for (auto& endpoint : inputs) endpoint->ring.flush();
  shortUntil_ = 0;
  catchingUpAfterPause_ = false;
  nextTick = firstTickAfter(now, startDelayNs());
}

HandOverWindow::Counts Engine::delivered() const {
  HandOverWindow::Counts counts{};
  for (std::size_t i = 0; i < inputs.size() && i < counts.size(); ++i) {
    counts[i] = {inputs[i]->handOvers.load(), inputs[i]->capturedSamples.load()};
  }
  return counts;
}

std::int64_t Engine::startDelayNs() const {
  return static_cast<std::int64_t>(backlogLimitsFor(handOverSizes_.largest()).start * kNsPerSample);
}

}  // namespace orvel
