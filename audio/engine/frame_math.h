#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvel {

constexpr std::size_t kFrameSamples = 480;

// How much backlog a microphone's timeline keeps, from the largest buffer its device hands
// over at once (`handOver`, in samples at 24 kHz, a frame at the least).
//
// A tick finds anything from what was queued just before a hand-over to that plus the
// hand-over, so the drift thresholds lie more than a hand-over apart: a device whose clock
// keeps time is never drained the wrong way wherever its deliveries fall against the ticks.
// A slow device settles just under the lower threshold; a hand-over that slips past a tick
// then finds one hand-over less, and the threshold lies a hand-over and half a frame above
// the floor of a frame that the tick needs. A timeline starts another hand-over and half a
// frame above the lower threshold, clear of it by the jitter of a delivery or two. A device
// that hands over 480 samples every 20 ms keeps 1200 to 2400 and starts at 80 ms (1920); one
// that hands over 1024 every 42.7 ms keeps 1744 to 3488 and starts at 125 ms.
struct BacklogLimits {
  std::uint64_t slowBelow;  // below it a frame takes a sample less
  std::uint64_t fastAbove;  // above it a frame takes a sample more
  std::uint64_t most;       // above it the timeline resynchronises
  std::uint64_t start;      // what a timeline is due to find at its first frame
};
// The largest hand-over the backlog makes room for: a graph at 4096 samples at 48 kHz, twice
// the longest cycle desktops set. A larger mean comes from a server that held a recording back
// and then handed it on in bursts, which the frames wait for instead.
constexpr std::uint64_t kLargestHandOverRoom = 2048;
constexpr BacklogLimits backlogLimitsFor(std::uint64_t handOver) noexcept {
  const std::uint64_t h = handOver < kFrameSamples          ? kFrameSamples
                          : handOver > kLargestHandOverRoom ? kLargestHandOverRoom
                                                            : handOver;
  const std::uint64_t fastAbove = 3 * kFrameSamples + 2 * h;
  const std::uint64_t most =
      fastAbove + 2 * h > 12 * kFrameSamples ? fastAbove + 2 * h : 12 * kFrameSamples;
  return {kFrameSamples + kFrameSamples / 2 + h, fastAbove, most, 2 * kFrameSamples + 2 * h};
}

// How many samples to take from a microphone backlog so that it stays inside the window:
// a slow device is drained one sample less per frame, a fast one one more.
inline std::size_t samplesToConsume(std::uint64_t backlog, const BacklogLimits& limits) noexcept {
  if (backlog < limits.slowBelow) return 479;
  if (backlog > limits.fastAbove) return 481;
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
// Nearly every output sample j lies between x[j + shift] and the sample after it, with one
// shift over a long run of j; those runs read x straight through, which the compiler does
// several samples at a time, and only the samples outside them are looked up one by one.
class FrameResampler {
 public:
  FrameResampler() noexcept {
    for (std::size_t taken = kFewest; taken <= kMost; ++taken) {
      Steps& steps = steps_[taken - kFewest];
      std::uint16_t from[kFrameSamples];
      std::uint16_t to[kFrameSamples];
      for (std::size_t j = 0; j < kFrameSamples; ++j) {
        const double pos = static_cast<double>(j) * static_cast<double>(taken - 1) / 479.0;
        const std::size_t i = static_cast<std::size_t>(pos);
        from[j] = static_cast<std::uint16_t>(i);
        to[j] = static_cast<std::uint16_t>(i + 1 < taken - 1 ? i + 1 : taken - 1);
        steps.fraction[j] = static_cast<float>(pos - static_cast<double>(i));
      }
      for (std::size_t j = 0; j < kFrameSamples;) {
        if (to[j] != from[j] + 1) {
          steps.lone[steps.lones++] = {static_cast<std::uint16_t>(j), from[j], to[j]};
          ++j;
          continue;
        }
        const std::size_t begin = j;
        const std::size_t start = from[j];
        while (j < kFrameSamples && to[j] == from[j] + 1 && from[j] == start + (j - begin)) ++j;
        steps.runs[steps.runCount++] = {static_cast<std::uint16_t>(begin),
                                        static_cast<std::uint16_t>(j),
                                        static_cast<std::uint16_t>(start)};
      }
    }
  }

  // `taken` is 479, 480 or 481, as samplesToConsume gives it. Real-time safe.
  void operator()(const float* x, std::size_t taken, float* y) const noexcept {
    const Steps& steps = steps_[taken - kFewest];
    for (std::size_t r = 0; r < steps.runCount; ++r) {
      const Run& run = steps.runs[r];
      const float* from = x + run.from;
      const float* fraction = steps.fraction + run.begin;
      float* out = y + run.begin;
      const std::size_t length = run.end - run.begin;
      for (std::size_t k = 0; k < length; ++k) {
        const float a = from[k];
        out[k] = a + fraction[k] * (from[k + 1] - a);
      }
    }
    for (std::size_t l = 0; l < steps.lones; ++l) {
      const Lone& lone = steps.lone[l];
      const float a = x[lone.from];
      y[lone.j] = a + steps.fraction[lone.j] * (x[lone.to] - a);
    }
  }

 private:
  static constexpr std::size_t kFewest = 479;
  static constexpr std::size_t kMost = 481;
  // Output samples begin..end-1 lie between x[from + (j - begin)] and the sample after it.
  struct Run {
    std::uint16_t begin;
    std::uint16_t end;
    std::uint16_t from;
  };
  // An output sample whose two samples are not neighbours: the last, held at the end.
  struct Lone {
    std::uint16_t j;
    std::uint16_t from;
    std::uint16_t to;
  };
  struct Steps {
    float fraction[kFrameSamples];
    Run runs[kFrameSamples];
    std::size_t runCount = 0;
    Lone lone[kFrameSamples];
    std::size_t lones = 0;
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
inline void toPcm16FramePortable(const float* y, std::int16_t* out) noexcept {
  for (std::size_t j = 0; j < kFrameSamples; ++j) {
    const float value = y[j];
    const float low = value < -1.0f ? -1.0f : (value == value ? value : 0.0f);
    const float clipped = low < 1.0f ? low : 1.0f;
    out[j] = static_cast<std::int16_t>(static_cast<std::int32_t>(clipped * 32767.0f));
  }
}

// toPcm16FramePortable, eight samples at a time where the processor has SSE2. The compiler
// cannot tell that the scaled values fit 16 bits and narrows each one on its own; the
// saturating pack narrows eight at once and never saturates here. NaN lanes are cleared to
// +0 first, so that neither max nor min meets one.
inline void toPcm16Frame(const float* y, std::int16_t* out) noexcept {
#if defined(__SSE2__)
  const __m128 low = _mm_set1_ps(-1.0f);
  const __m128 high = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(32767.0f);
  const auto scaled = [&](const float* from) {
    const __m128 value = _mm_loadu_ps(from);
    const __m128 number = _mm_and_ps(value, _mm_cmpord_ps(value, value));
    return _mm_cvttps_epi32(_mm_mul_ps(_mm_min_ps(_mm_max_ps(number, low), high), scale));
  };
  static_assert(kFrameSamples % 8 == 0, "a frame is whole blocks of eight");
  for (std::size_t j = 0; j < kFrameSamples; j += 8) {
    const __m128i packed = _mm_packs_epi32(scaled(y + j), scaled(y + j + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), packed);
  }
#else
  toPcm16FramePortable(y, out);
#endif
}

}  // namespace orvel
