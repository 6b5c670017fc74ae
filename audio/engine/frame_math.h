#pragma once

#include <cstddef>
#include <cstdint>

namespace orvel {

constexpr std::size_t kFrameSamples = 480;

// How many samples to take from a microphone backlog so that it stays inside the window:
// a slow device is drained one sample less per frame, a fast one one more.
// A slow device settles where its backlog is just under the lower threshold, and it delivers
// whole 20 ms periods: whenever its period slips past a tick, the tick finds one period
// (480 samples) less. With the threshold at 960 that left exactly the window's floor of 480,
// and the next jitter of a period resynchronised (a second of audio dropped) every few
// minutes. At 1440 a slipped period still leaves a whole period above the floor.
constexpr std::uint64_t kSlowBelow = 1440;
constexpr std::uint64_t kFastAbove = 2400;
inline std::size_t samplesToConsume(std::uint64_t backlog) noexcept {
  if (backlog < kSlowBelow) return 479;
  if (backlog > kFastAbove) return 481;
  return 480;
}

// Stretches or squeezes `taken` (479..481) samples of x onto exactly 480 by linear
// interpolation; 480 samples come back unchanged.
inline void resampleToFrame(const float* x, std::size_t taken, float* y) noexcept {
  for (std::size_t j = 0; j < kFrameSamples; ++j) {
    const double pos = static_cast<double>(j) * static_cast<double>(taken - 1) / 479.0;
    const std::size_t i = static_cast<std::size_t>(pos);
    const std::size_t i1 = i + 1 < taken - 1 ? i + 1 : taken - 1;
    const float f = static_cast<float>(pos - static_cast<double>(i));
    y[j] = x[i] + f * (x[i1] - x[i]);
  }
}

// resampleToFrame with the positions worked out once per sample count instead of once per
// sample: the same operations on the same values, so the same results to the bit, without a
// division in double precision for each of the thousands of samples an event carries.
class FrameResampler {
 public:
  FrameResampler() noexcept {
    for (std::size_t taken = kFewest; taken <= kMost; ++taken) {
      Steps& steps = steps_[taken - kFewest];
      for (std::size_t j = 0; j < kFrameSamples; ++j) {
        const double pos = static_cast<double>(j) * static_cast<double>(taken - 1) / 479.0;
        const std::size_t i = static_cast<std::size_t>(pos);
        steps.from[j] = static_cast<std::uint16_t>(i);
        steps.to[j] = static_cast<std::uint16_t>(i + 1 < taken - 1 ? i + 1 : taken - 1);
        steps.fraction[j] = static_cast<float>(pos - static_cast<double>(i));
      }
    }
  }

  // `taken` is 479, 480 or 481, as samplesToConsume gives it. Real-time safe.
  void operator()(const float* x, std::size_t taken, float* y) const noexcept {
    const Steps& steps = steps_[taken - kFewest];
    for (std::size_t j = 0; j < kFrameSamples; ++j) {
      const float a = x[steps.from[j]];
      y[j] = a + steps.fraction[j] * (x[steps.to[j]] - a);
    }
  }

 private:
  static constexpr std::size_t kFewest = 479;
  static constexpr std::size_t kMost = 481;
  struct Steps {
    std::uint16_t from[kFrameSamples];
    std::uint16_t to[kFrameSamples];
    float fraction[kFrameSamples];
  };
  Steps steps_[kMost - kFewest + 1];
};

// Float sample to 16 bits, symmetric around zero so that -1.0 and 1.0 give -32767 and 32767.
inline std::int16_t toPcm16(float y) noexcept {
  if (y < -1.0f) return -32767;
  if (!(y == y)) return 0;  // NaN from a misbehaving device must not reach the cast.
  const float clipped = y < 1.0f ? y : 1.0f;
  return static_cast<std::int16_t>(clipped * 32767.0f);
}

// toPcm16 over a whole frame, written as selections instead of early returns so that the
// compiler can do several samples at once; the same value for every input, NaN included.
inline void toPcm16Frame(const float* y, std::int16_t* out) noexcept {
  for (std::size_t j = 0; j < kFrameSamples; ++j) {
    const float value = y[j];
    const float low = value < -1.0f ? -1.0f : (value == value ? value : 0.0f);
    const float clipped = low < 1.0f ? low : 1.0f;
    out[j] = static_cast<std::int16_t>(static_cast<std::int32_t>(clipped * 32767.0f));
  }
}

}  // namespace orvel
