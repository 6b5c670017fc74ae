#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvel {

// Lock-free single-producer single-consumer queue of float samples.
//
// Thread roles:
//   producer: push(), pushConverted(); the only writer of writeIndex.
//   consumer: pop(), flush(); the only writer of readIndex.
//   either:   size(), readPosition(), writePosition().
// Positions count samples since creation and never wrap in practice (64 bits), so the
// backlog is always writeIndex - readIndex and the slot of position p is p & kMask.
// A position is published with release order after the samples it covers; the other
// side loads it with acquire order before it touches those samples.
//
// Every operation is real-time safe: no lock, no allocation, no system call, no wait.
class SampleRing {
 public:
  static constexpr std::size_t kCapacity = 65536;
  static constexpr std::uint64_t kMask = kCapacity - 1;

  // All or nothing: either every sample is queued or none is. Real-time safe.
  bool push(const float* data, std::size_t count) noexcept {
    const std::uint64_t write = writeIndex.load(std::memory_order_relaxed);
    const std::uint64_t read = readIndex.load(std::memory_order_acquire);
    if (count > kCapacity - (write - read)) return false;
    storeAround(data, count, static_cast<std::size_t>(write & kMask));
    writeIndex.store(write + count, std::memory_order_release);
    return true;
  }

  // As push(), converting each value as it is stored, so that a producer of another sample
  // format needs no buffer of its own in between. Real-time safe if `convert` is.
  template <typename Value, typename Convert>
  bool pushConverted(const Value* data, std::size_t count, Convert convert) noexcept {
    const std::uint64_t write = writeIndex.load(std::memory_order_relaxed);
    const std::uint64_t read = readIndex.load(std::memory_order_acquire);
    if (count > kCapacity - (write - read)) return false;
    const auto slot = static_cast<std::size_t>(write & kMask);
    const std::size_t first = count < kCapacity - slot ? count : kCapacity - slot;
    float* const tail = samples + slot;
    for (std::size_t i = 0; i < first; ++i) tail[i] = convert(data[i]);
    for (std::size_t i = first; i < count; ++i) samples[i - first] = convert(data[i]);
    writeIndex.store(write + count, std::memory_order_release);
    return true;
  }

  // Copies at most max samples, oldest first; returns how many. Real-time safe.
  std::size_t pop(float* out, std::size_t max) noexcept {
    const std::uint64_t read = readIndex.load(std::memory_order_relaxed);
    const std::uint64_t write = writeIndex.load(std::memory_order_acquire);
    const std::uint64_t backlog = write - read;
    const std::size_t n = backlog < max ? static_cast<std::size_t>(backlog) : max;
    loadAround(out, n, static_cast<std::size_t>(read & kMask));
    readIndex.store(read + n, std::memory_order_release);
    return n;
  }

  std::uint64_t size() const noexcept {
    const std::uint64_t read = readIndex.load(std::memory_order_acquire);
    const std::uint64_t write = writeIndex.load(std::memory_order_acquire);
    return write - read;
  }

  // Discards the backlog; a consumer operation. Real-time safe.
  void flush() noexcept {
    readIndex.store(writeIndex.load(std::memory_order_acquire), std::memory_order_release);
  }

  // The positions of the next sample popped and of the next sample pushed: samples counted
  // since creation. Real-time safe.
  std::uint64_t readPosition() const noexcept { return readIndex.load(std::memory_order_acquire); }
  std::uint64_t writePosition() const noexcept {
    return writeIndex.load(std::memory_order_acquire);
  }
  // The sample stored for `position`, in slot position & kMask: the one pushed there while the
  // position lies between readPosition() and writePosition(). Real-time safe.
  float at(std::uint64_t position) const noexcept { return samples[position & kMask]; }

 private:
  float samples[kCapacity] = {};
  std::atomic<std::uint64_t> readIndex{0};
  std::atomic<std::uint64_t> writeIndex{0};

  // The slots from `slot` on, continued at the start of the storage: at most two plain copies
  // instead of a masked index per sample. An empty block may come with a null pointer, which
  // memcpy must not see even for no bytes. Real-time safe: no lock, no allocation, no system call.
  void storeAround(const float* from, std::size_t count, std::size_t slot) noexcept {
    if (count == 0) return;
    const std::size_t first = count < kCapacity - slot ? count : kCapacity - slot;
    std::memcpy(samples + slot, from, first * sizeof(float));
    std::memcpy(samples, from + first, (count - first) * sizeof(float));
  }
  void loadAround(float* to, std::size_t count, std::size_t slot) const noexcept {
    if (count == 0) return;
    const std::size_t first = count < kCapacity - slot ? count : kCapacity - slot;
    std::memcpy(to, samples + slot, first * sizeof(float));
    std::memcpy(to + first, samples, (count - first) * sizeof(float));
  }
};

}  // namespace orvel
