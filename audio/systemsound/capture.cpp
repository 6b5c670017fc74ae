/*
 * Builds a tap and a private device around it, then moves the device's audio into a ring. open()
 * runs step by step and stores each handle once its step has succeeded, so an early return leaves
 * the destructor exactly what it must undo. After the start, io() runs on the platform's thread
 * and talks to the rest of the program only through the ring and the atomics. It never repairs a
 * surprising buffer layout: it raises formatChanged and drops the block.
 */
#include "capture.h"

#include <chrono>

#include "audio_processes.h"

namespace orvel {

// The IO block shares these with the driver; a lock hidden in a wide atomic would break the
// real-time rule.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

const char* const kCaptureName = "Orvel computer sound";

// A steady clock, so that setting the system time can neither fake nor hide a stall.
std::int64_t monotonicNs() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// io() reads the buffers as 4-byte floats, so any other sample type is refused here. Both ranges
// include their ends: 8000 Hz with 8 channels passes, 9 channels do not.
bool acceptable(const StreamFormat& format) {
  return format.formatId == kLinearPcmFormat && (format.formatFlags & kFormatFlagIsFloat) != 0 &&
         format.bitsPerChannel == 32 && format.sampleRate >= 8000 && format.sampleRate <= 384000 &&
         format.channelsPerFrame >= 1 && format.channelsPerFrame <= 8;
}

}  // namespace

// The scratch buffer gets its full size here because io() may not allocate.
Capture::Capture(SystemSoundPlatform& platform)
    : interleave(kInterleaveSize, 0.0f), platform_(platform) {}

// Zero or null marks a step that was not completed, so this also serves a half-opened capture. The
// ring and scratch buffer are members and still exist while the device is being stopped.
Capture::~Capture() {
  if (proc != nullptr) {
    platform_.stopDevice(device, proc);
    platform_.destroyIOProc(device, proc);
  }
  if (device != 0) platform_.destroyAggregateDevice(device);
  if (tap != 0) platform_.destroyProcessTap(tap);
}

std::string Capture::open(int root) {
  // Kept as a snapshot: the driver compares later process lists with it to notice newcomers the
  // tap does not exclude.
  exclusions = orvelAudioProcesses(platform_, root);

  TapDescription tapDescription;
  tapDescription.excludedProcesses = exclusions;
  tapDescription.name = kCaptureName;
  tapDescription.uuid = platform_.newUuid();
  tapDescription.isPrivate = true;
  tapDescription.muteBehavior = 0;

  AudioObject newTap = 0;
  AudioStatus status = platform_.createProcessTap(tapDescription, newTap);
  // A zero object counts as failure even with status 0; the detail then reads "create-tap 0".
  if (status != 0 || newTap == 0) {
    tap = 0;
    return "create-tap " + std::to_string(status);
  }
  tap = newTap;

  StreamFormat format;
  status = platform_.tapFormat(tap, format);
  if (status != 0) return "tap-format " + std::to_string(status);
  if (!acceptable(format)) return "tap-format-unexpected";
  // Both must be set before the device starts, since io() checks each block against channels.
  rate = format.sampleRate;
  channels = format.channelsPerFrame;

  AggregateDeviceDescription deviceDescription;
  deviceDescription.name = kCaptureName;
  deviceDescription.uid = platform_.newUuid();
  deviceDescription.isPrivate = true;
  deviceDescription.isStacked = false;
  deviceDescription.tapAutoStart = false;
  // The device finds the tap by the UUID from the tap's description, not by its object number.
  deviceDescription.taps.push_back(SubTapDescription{tapDescription.uuid, true});

  AudioObject newDevice = 0;
  status = platform_.createAggregateDevice(deviceDescription, newDevice);
  if (status != 0 || newDevice == 0) {
    device = 0;
    return "create-device " + std::to_string(status);
  }
  device = newDevice;

  IOProcHandle newProc = nullptr;
  // The platform keeps this pointer as the callback context, so the object must stay at its
  // address until the proc is destroyed.
  status = platform_.createIOProc(device, &Capture::ioBlock, this, newProc);
  if (status != 0 || newProc == nullptr) {
    // A proc handed back with a failure status is never started, so it is not ours to undo.
    proc = nullptr;
    return "create-io " + std::to_string(status);
  }
  proc = newProc;

  status = platform_.startDevice(device, proc);
  if (status != 0) return "start " + std::to_string(status);
  return "";
}

// Real-time: no lock, no allocation, no system call beyond the clock, never waits.
void Capture::ioBlock(void* context, const IOBufferList* input) noexcept {
  static_cast<Capture*>(context)->io(input);
}

// Real-time: no lock, no allocation, no system call beyond the clock, never waits.
void Capture::io(const IOBufferList* input) noexcept {
  // Stamped and counted before the input is examined: even an empty callback proves the device is
  // alive.
  lastCallbackMs.exchange(monotonicMs());
  callbacks.fetch_add(1);
  if (input == nullptr || input->numberBuffers == 0) return;

  // A single buffer must already hold all channels interleaved, so it goes to the ring without a
  // copy through scratch.
  if (input->numberBuffers == 1) {
    const IOBuffer& buffer = input->buffers[0];
    if (buffer.numberChannels != channels) {
      formatChanged.exchange(true);
      return;
    }
    if (buffer.data == nullptr) return;
    const std::uint32_t samples = buffer.dataByteSize / 4;
    // dropped counts refused blocks, not samples.
    if (!ring.push(static_cast<const float*>(buffer.data), samples)) dropped.fetch_add(1);
    return;
  }

  const std::uint32_t count = input->numberBuffers;
  // Several buffers are taken as one channel each, so their number must match.
  if (count != channels) {
    formatChanged.exchange(true);
    return;
  }
  const std::uint32_t firstBytes = input->buffers[0].dataByteSize;
  const std::size_t per = firstBytes / 4;
  const std::size_t total = per * count;
  // The limit covers all channels together: with 2 channels, up to 32768 samples each.
  if (total > interleave.size()) {
    formatChanged.exchange(true);
    return;
  }
  float* scratch = interleave.data();
  for (std::uint32_t b = 0; b < count; ++b) {
    const IOBuffer& buffer = input->buffers[b];
    if (buffer.data == nullptr || buffer.dataByteSize != firstBytes) {
      formatChanged.exchange(true);
      return;
    }
    const float* samples = static_cast<const float*>(buffer.data);
    // Interleaves by frame: with 2 channels, sample 3 of buffer 1 lands at 3 * 2 + 1 = 7.
    for (std::size_t j = 0; j < per; ++j) scratch[j * count + b] = samples[j];
  }
  if (!ring.push(scratch, total)) dropped.fetch_add(1);
}

}  // namespace orvel
