#pragma once

#include <miniaudio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sample_ring.h"

namespace orvel {

// One opened device of the active configuration. A microphone endpoint's device callback
// produces into `ring` and the command thread consumes; an output endpoint's command thread
// produces (append) and its device callback consumes. The callback runs on the backend's loop
// thread, or on the command thread itself while it waits on a backend without one; either way
// one callback at a time. Everything else they share is atomic.
class Endpoint {
 public:
  Endpoint(std::string deviceKey, bool isInput);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // miniaudio data callback. Real-time: no lock, no allocation, no system call but the clock.
  static void audio(ma_device* device, void* output, const void* input, ma_uint32 frameCount);
  // miniaudio notification callback. Real-time safe: one atomic store at most.
  static void notification(const ma_device_notification* notification);

  // Returns once `done()` holds or `limit` passed; how the time is spent is the waiter's.
  using Wait =
      std::function<void(const std::function<bool()>& done, std::chrono::milliseconds limit)>;
  // A Wait that sleeps a millisecond at a time, on the clock of clock.h.
  static void sleepUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

  // Command thread, output endpoints only.
  void append(const std::int16_t* samples, std::size_t count);
  // Waits, by `wait`, for the device callback to drop what is queued.
  void requestFlush(const Wait& wait = sleepUntil);
  void setVolume(float gain) noexcept;

  // The same work as audio(), on this endpoint; what the device callback runs.
  void process(float* output, const float* input, std::uint32_t frameCount) noexcept;

  // The context the device was opened on: it outlives the device, whoever closes it last.
  std::shared_ptr<ma_context> context;
  ma_device device{};
  ma_device_id nativeId{};
  SampleRing ring;
  const std::string key;
  const bool input;
  bool opened = false;
  std::atomic<bool> failed{false};
  std::atomic<bool> flushRequested{false};
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::int64_t> lastCallbackMs{0};
  std::atomic<float> volume{1.0f};
  // What the microphone handed over: how many separate buffers, and how many samples in all.
  std::atomic<std::uint64_t> handOvers{0};
  std::atomic<std::uint64_t> capturedSamples{0};

 private:
  // Real-time: no lock, no allocation, no system call, never waits.
  void noteHandOver(std::uint32_t frameCount, std::int64_t nowNs) noexcept;

  // The device thread's own: when the last capture came.
  std::int64_t lastCaptureNs_ = 0;
};

}  // namespace orvel
