#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sample_ring.h"
#include "system_sound_platform.h"

namespace orvel {

// One capture cycle's listening apparatus: a process tap over everything but the excluded
// tree, a private aggregate device around it and an IO block that feeds the ring. Owns the
// tap, the device and the IO proc; destruction stops and destroys the IO proc before the
// device and the device before the tap, and undoes only what open() achieved.
class Capture {
 public:
  static constexpr std::size_t kInterleaveSize = 65536;

  explicit Capture(SystemSoundPlatform& platform);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Builds tap, device and IO proc and starts the device. Returns "" on success, otherwise
  // the failure detail that the driver reports ("create-tap -50", "tap-format-unexpected"...).
  std::string open(int root);

  // The IO block's body, for the platform's real-time IO thread: no lock, no allocation, no
  // system call beyond the clock, never waits.
  void io(const IOBufferList* input) noexcept;
  static void ioBlock(void* context, const IOBufferList* input) noexcept;

  AudioObject tap = 0;
  AudioObject device = 0;
  IOProcHandle proc = nullptr;
  std::vector<AudioObject> exclusions;
  double rate = 0;
  std::uint32_t channels = 0;
  SampleRing ring;
  std::vector<float> interleave;
  std::atomic<std::uint64_t> callbacks{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::int64_t> lastCallbackMs{0};
  std::atomic<bool> formatChanged{false};

 private:
  SystemSoundPlatform& platform_;
};

extern const char* const kCaptureName;

// Monotonic clock in nanoseconds, and in whole milliseconds (truncated).
std::int64_t monotonicNs() noexcept;
inline std::int64_t monotonicMs() noexcept {
  return monotonicNs() / 1000000;
}

}  // namespace orvel
