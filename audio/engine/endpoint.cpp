#include "endpoint.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "clock.h"

namespace orvel {

namespace {
constexpr std::int64_t kFlushTimeoutMs = 750;
constexpr float kSampleScale = 3.0517578125e-05f;  // 2^-15
// Callbacks closer together than this carry one buffer of the server's between them: a
// backend hands a buffer on in the library's chunks, and a wakeup hands on every fragment
// that waited. A graph's shortest cycle (32 samples at 48 kHz) is longer.
constexpr std::int64_t kSameHandOverNs = 500'000;
}  // namespace

Endpoint::Endpoint(std::string deviceKey, bool isInput)
    : key(std::move(deviceKey)), input(isInput) {}

Endpoint::~Endpoint() {
  // Uninit stops the device and waits until no callback runs, so the ring and the atomics
  // outlive every callback that could touch them.
  if (opened) ma_device_uninit(&device);
}

// Real-time: no lock, no allocation, no system call but the clock, never waits.
void Endpoint::audio(ma_device* device, void* output, const void* input, ma_uint32 frameCount) {
  auto* self = static_cast<Endpoint*>(device->pUserData);
  self->process(static_cast<float*>(output), static_cast<const float*>(input), frameCount);
}

// Real-time: no lock, no allocation, no system call but the clock, never waits.
void Endpoint::process(float* output, const float* captured, std::uint32_t frameCount) noexcept {
  const std::int64_t now = steadyNowNs();
  if (captured != nullptr && input) {
    // A lost block would tear the frame timeline; it is reported instead of hidden.
    if (!ring.push(captured, frameCount)) failed.store(true);
    noteHandOver(frameCount, now);
  }
  if (output != nullptr && !input) {
    if (flushRequested.load()) {
      ring.flush();
      flushRequested.store(false);
    }
    const std::size_t n = ring.pop(output, frameCount);
    const float gain = volume.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i) output[i] *= gain;
    for (std::size_t i = n; i < frameCount; ++i) output[i] = 0.0f;
  }
  lastCallbackMs.store(now / 1'000'000);
  callbacks.fetch_add(1);
}

// Real-time: no lock, no allocation, no system call, never waits.
void Endpoint::noteHandOver(std::uint32_t frameCount, std::int64_t nowNs) noexcept {
  if (nowNs - lastCaptureNs_ >= kSameHandOverNs) handOvers.fetch_add(1, std::memory_order_relaxed);
  lastCaptureNs_ = nowNs;
  capturedSamples.fetch_add(frameCount, std::memory_order_relaxed);
}

// Real-time safe: one atomic store at most.
void Endpoint::notification(const ma_device_notification* notification) {
  if (notification->type != ma_device_notification_type_stopped &&
      notification->type != ma_device_notification_type_rerouted) {
    return;
  }
  // An endpoint never follows the system's default-device changes: a reroute is a failure.
  static_cast<Endpoint*>(notification->pDevice->pUserData)->failed.store(true);
}

void Endpoint::append(const std::int16_t* samples, std::size_t count) {
  // One push: the device thread must never see part of a block, or it would play it, run
  // dry and fill the middle of the block with silence.
  const auto toFloat = [](std::int16_t sample) noexcept {
    return static_cast<float>(sample) * kSampleScale;
  };
  if (!ring.pushConverted(samples, count, toFloat)) {
    throw std::runtime_error("Playback fell behind; restart the conversation.");
  }
}

void Endpoint::sleepUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const std::int64_t start = steadyNowMs();
  while (!done()) {
    if (steadyNowMs() - start >= limit.count()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Endpoint::requestFlush(const Wait& wait) {
  flushRequested.store(true);
  wait([this] { return !flushRequested.load(); }, std::chrono::milliseconds(kFlushTimeoutMs));
  // The request stays pending, so a callback that comes back later still flushes.
  if (flushRequested.load()) throw std::runtime_error("Output stopped responding.");
}

void Endpoint::setVolume(float gain) noexcept {
  // Written as comparisons so that NaN, which fails both, falls through to silence.
  float stored = 0.0f;
  if (gain > 1.0f) {
    stored = 1.0f;
  } else if (gain >= 0.0f) {
    stored = gain;
  }
  volume.store(stored);
}

}  // namespace orvel
