#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "sample_ring.h"
#include "system_sound_platform.h"

namespace orvel::platform {

// Mixes recordings of single playback streams into one 48 kHz stereo float timeline and hands
// it to an IO block in 10 ms blocks on a thread of its own.
//
// The timeline is the frame count of one recording of the whole sink (its monitor): the sound
// server delivers it and the stream recordings in the same rhythm, so a block is mixed once the
// monitor has passed it by a fixed delay, late enough for every stream's share of it to have
// arrived. A stream's samples sit in a slot with the timeline frame of its first sample; the
// mixer skips what lies before the block and leaves what lies after it.
//
// Threads: one producer (the sound server client's thread) claims, places, fills and releases
// slots and advances the clock; the mixer thread is the only consumer. Nothing between them is
// locked: slot states and the clock are atomics, the samples go through SampleRings. A slot
// is allocated once, on the producer's thread, and reused after the mixer has drained it.
class TapMixer {
 public:
  static constexpr std::uint32_t kChannels = 2;
  static constexpr std::uint32_t kBlockFrames = 480;
  static constexpr std::size_t kSlots = 64;

  // delayFrames: how far the mixer stays behind the clock.
  explicit TapMixer(std::int64_t delayFrames);
  ~TapMixer();
  TapMixer(const TapMixer&) = delete;
  TapMixer& operator=(const TapMixer&) = delete;

  // Producer side.
  // A slot for a new recording whose first sample will sit at timeline frame `firstFrame`;
  // -1 when every slot is taken.
  int claim(std::int64_t firstFrame);
  // Appends interleaved stereo frames; false (nothing taken) when the slot lacks room.
  bool push(int slot, const float* samples, std::size_t frames) noexcept;
  // The recording ended; the mixer frees the slot once it has taken or skipped the rest.
  void release(int slot) noexcept;
  // The clock recording delivered `frames` more frames.
  void advanceClock(std::uint64_t frames) noexcept;
  std::int64_t clock() const noexcept { return clock_.load(std::memory_order_acquire); }
  // Where a recording's frames that would follow on at timeline frame `next` go: there, or,
  // when a pass may already have mixed that frame, at the first frame no pass has mixed yet.
  // The server hands on every frame of a recording in order, so one that fell further behind
  // the monitor than the delay would stay behind for good and every frame of it would come too
  // late; it goes on a little later on the timeline instead, and loses nothing.
  std::int64_t placement(std::int64_t next) const noexcept {
    return std::max(next, clock() - delayFrames_);
  }
  // The recorded device went away or is no longer the one to record: from now on every pass
  // hands the IO block a buffer whose channel count is not the stream's, which the capture
  // takes for a format change.
  void deviceChanged() noexcept { changed_.store(true, std::memory_order_release); }

  // Consumer side.
  // Where mixed blocks go; before the first pass.
  void attach(IOBlock block, void* context) noexcept;
  // Starts the mixer thread, which hands every mixed block to the attached IO block; at most
  // once.
  void start();
  // Joins the mixer thread; afterwards `block` is not called any more. Bounded: the thread
  // sleeps at most 5 ms between passes. Idempotent.
  void stop();
  // One pass: mixes every block the clock allows and hands each to the IO block. Real-time:
  // no lock, no allocation, no system call beyond the clock, never waits.
  void mixAvailable() noexcept;

  // True while the calling thread is inside a pass (for the real-time watch in tests).
  static bool insideMixer() noexcept;
  // Blocks handed to the IO block so far (the consumer's count, for tests).
  std::uint64_t blocks() const noexcept { return blocks_.load(std::memory_order_acquire); }

 private:
  enum State : int { kFree = 0, kLive = 1, kReleased = 2 };
  struct Slot {
    std::atomic<int> state{kFree};
    // Written by the producer before it publishes kLive, read by the mixer after.
    std::int64_t firstFrame = 0;
    std::uint64_t firstSample = 0;  // the ring's write position when the slot was claimed
    SampleRing ring;
  };

  void run() noexcept;
  void mixInto(Slot& slot, std::int64_t start) noexcept;

  const std::int64_t delayFrames_;
  std::array<std::atomic<Slot*>, kSlots> slots_{};
  std::vector<std::unique_ptr<Slot>> owned_;  // producer only
  std::atomic<std::int64_t> clock_{0};
  std::atomic<bool> changed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> blocks_{0};
  // Mixer thread only.
  IOBlock block_ = nullptr;
  void* context_ = nullptr;
  std::int64_t next_ = 0;  // timeline frame of the next block
  std::array<float, kBlockFrames * kChannels> mix_{};
  std::array<float, kBlockFrames * kChannels> scratch_{};
  std::thread thread_;
};

}  // namespace orvel::platform
