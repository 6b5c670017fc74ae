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
// captured meanwhile. Past the health limit the device is reported.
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
  if (late <= kFramePeriodNs) catchingUp_ = CatchingUp::no;
  const BacklogLimits limits = backlogLimitsFor(handOverSizes_.largest());
  // While catching up the backlog also holds the audio of the frames that are overdue.
  const std::uint64_t overdue =
      catchingUp_ != CatchingUp::no && late > 0
          ? static_cast<std::uint64_t>(static_cast<double>(late) / kNsPerSample)
          : 0;
  std::uint64_t shortfall = 0;
  const Endpoint* shortest = nullptr;
  for (const auto& endpoint : inputs) {
    const std::uint64_t backlog = endpoint->ring.size();
    if (backlog > limits.most + overdue) return resynchronise(now);
    if (backlog < kFrameSamples && kFrameSamples - backlog > shortfall) {
      shortfall = kFrameSamples - backlog;
      shortest = endpoint.get();
      if (catchingUp_ == CatchingUp::no) catchingUp_ = CatchingUp::afterShortfall;
      const std::int64_t silentMs = steadyNowMs() - endpoint->lastCallbackMs.load();
      if (catchingUp_ != CatchingUp::afterPause && silentMs > kLatenessLimitNs / 1'000'000) {
        catchingUp_ = CatchingUp::afterPause;
        logMicrophonePaused(*endpoint, silentMs);
      }
    }
  }
  const std::int64_t lateness =
      catchingUp_ == CatchingUp::afterPause ? kPausedLatenessLimitNs : kLatenessLimitNs;
  if (late > lateness) {
    // Late frames that no microphone held up: the command thread was.
    if (catchingUp_ == CatchingUp::no) return resynchronise(now);
    // What a microphone still lacks after the wait never came (a graph that changed its rate
    // or its cycle dropped part of a delivery, or a clock too slow for the drift correction):
    // silence takes its place in that microphone's frames, and the timeline, and every other
    // microphone's audio, goes on as it was.
    if (shortfall > 0 && !filling_) {
      logFilledWithSilence(*shortest, shortfall);
      filling_ = true;
    }
  } else if (shortfall > 0) {
    // A microphone short of a frame is waited for: a delivery that comes late, or a server
    // that paused its graph and then hands on what it captured, loses nothing. The frames
    // catch up once the audio is there.
    const auto untilThere =
        static_cast<std::int64_t>(static_cast<double>(shortfall) * kNsPerSample);
    shortUntil_ = now + (untilThere > kShortfallRecheckNs ? untilThere : kShortfallRecheckNs);
    return;
  }
  if (catchingUp_ == CatchingUp::no) filling_ = false;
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
  catchingUp_ = CatchingUp::no;
  filling_ = false;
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
