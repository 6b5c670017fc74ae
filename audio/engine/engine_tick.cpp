#include <stdexcept>

#include "clock.h"
#include "engine.h"
#include "engine_log.h"
#include "frame_math.h"

namespace orvel {

namespace {

constexpr std::int64_t kFramePeriodNs = 20'000'000;
constexpr std::int64_t kHealthLimitMs = 750;
constexpr std::int64_t kLatenessLimitNs = 100'000'000;
constexpr std::uint64_t kBacklogMin = 480;
constexpr std::uint64_t kBacklogMax = 5760;
constexpr std::uint64_t kResyncSkip = 24000;
constexpr std::int64_t kResyncDelayNs = 80'000'000;
const FrameResampler stretch;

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
  if (now - nextTick > kLatenessLimitNs) return resynchronise(now);
  for (const auto& endpoint : inputs) {
    const std::uint64_t backlog = endpoint->ring.size();
    if (backlog < kBacklogMin || backlog > kBacklogMax) return resynchronise(now);
  }

  framesLine_.begin(firstSample);
  for (const auto& endpoint : inputs) {
    float taken[kFrameSamples + 1] = {};
    float stretched[kFrameSamples];
    std::int16_t samples[kFrameSamples];
    const std::size_t count = samplesToConsume(endpoint->ring.size());
    endpoint->ring.pop(taken, count);
    stretch(taken, count, stretched);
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
}

void Engine::resynchronise(std::int64_t now) {
  logResynchronised(firstSample, now - nextTick, inputs);
  firstSample += kResyncSkip;
  for (auto& endpoint : inputs) endpoint->ring.flush();
  nextTick = firstTickAfter(now, kResyncDelayNs);
}

}  // namespace orvel
