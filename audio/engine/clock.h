#pragma once

#include <chrono>
#include <cstdint>

namespace orvel {

// Steady-clock readings: the only system call real-time code is allowed to make.
inline std::int64_t steadyNowNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline std::int64_t steadyNowMs() noexcept {
  return steadyNowNs() / 1000000;
}

}  // namespace orvel
