#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvel {

// What a microphone has handed over so far: how many separate buffers, and how many samples.
struct Delivered {
  std::uint64_t handOvers = 0;
  std::uint64_t samples = 0;
};

// How large the buffers are that the microphones hand over, over the last few seconds: the
// largest of each second's mean buffer of any microphone. A sound server's graph may change
// its cycle at any time (a client joins asking for less latency, a quantum is forced or
// released, the rate follows a device), and with it the size of its deliveries. A larger
// size counts from the second it is seen in; a smaller one only once the larger has not come
// for a few seconds, so that a graph going back and forth keeps the room, and one that
// settled on a shorter cycle gives the latency back. A mean rather than the largest buffer,
// so that the burst a server hands on after it stalled is not taken for its cycle.
class HandOverWindow {
 public:
  static constexpr std::size_t kMicrophones = 8;
  using Counts = std::array<Delivered, kMicrophones>;

  // A timeline starts from the mean buffer the devices handed over while they got ready
  // (`sinceReady`, counted from zero) and counts its seconds from `now`.
  void reset(const Counts& sinceReady, const Counts& now, std::size_t microphones) noexcept {
    spans_.fill(0);
    spans_[0] = largestMean(Counts{}, sinceReady, microphones);
    current_ = 0;
    frames_ = 0;
    spanStart_ = now;
  }

  // One more frame went out; every second closes a span.
  void framed(const Counts& now, std::size_t microphones) noexcept {
    if (++frames_ < kFramesPerSpan) return;
    const std::uint32_t mean = largestMean(spanStart_, now, microphones);
    frames_ = 0;
    current_ = (current_ + 1) % kSpans;
    spans_[current_] = mean;
    spanStart_ = now;
  }

  std::uint32_t largest() const noexcept {
    std::uint32_t most = 0;
    for (const std::uint32_t span : spans_) most = span > most ? span : most;
    return most;
  }

 private:
  static constexpr std::size_t kSpans = 4;
  static constexpr int kFramesPerSpan = 50;

  static std::uint32_t largestMean(const Counts& from, const Counts& to,
                                   std::size_t microphones) noexcept {
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < microphones && i < kMicrophones; ++i) {
      const std::uint64_t handOvers = to[i].handOvers - from[i].handOvers;
      if (handOvers == 0) continue;
      const std::uint64_t mean = (to[i].samples - from[i].samples) / handOvers;
      most = mean > most ? mean : most;
    }
    return static_cast<std::uint32_t>(most > UINT32_MAX ? UINT32_MAX : most);
  }

  std::array<std::uint32_t, kSpans> spans_{};
  std::size_t current_ = 0;
  int frames_ = 0;
  Counts spanStart_{};
};

}  // namespace orvel
