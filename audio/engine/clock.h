#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvel {

// A stand-in for the steady clock, in nanoseconds. Only tests install one, so that time-outs
// of seconds can be crossed exactly and quickly; the program itself never sets it.
using ClockReading = std::int64_t (*)() noexcept;
inline std::atomic<ClockReading> clockOverride{nullptr};

// Steady-clock readings: the only system call real-time code is allowed to make.
inline std::int64_t steadyNowNs() noexcept {
  if (const ClockReading reading = clockOverride.load(std::memory_order_relaxed)) return reading();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::int64_t steadyNowMs() noexcept {
  return steadyNowNs() / 1000000;
}

}  // namespace orvel
