#include "tap_mixer.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>

namespace orvel::platform {
namespace {

thread_local bool tInsideMixer = false;
constexpr std::chrono::milliseconds kPassInterval{5};

}  // namespace

static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

TapMixer::TapMixer(std::int64_t delayFrames) : delayFrames_(delayFrames) {}

TapMixer::~TapMixer() {
  stop();
}

int TapMixer::claim(std::int64_t firstFrame) {
  for (std::size_t i = 0; i < kSlots; ++i) {
    Slot* slot = slots_[i].load(std::memory_order_acquire);
    if (slot == nullptr) {
      owned_.push_back(std::make_unique<Slot>());
      slot = owned_.back().get();
    } else if (slot->state.load(std::memory_order_acquire) != kFree) {
      continue;
    }
    // The mixer leaves a free slot alone, so these plain stores race with nothing; the
    // release below publishes them together with the slot.
    slot->firstFrame = firstFrame;
    slot->firstSample = slot->ring.writePosition();
    slot->state.store(kLive, std::memory_order_release);
    slots_[i].store(slot, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

bool TapMixer::push(int slot, const float* samples, std::size_t frames) noexcept {
  return slots_[slot].load(std::memory_order_relaxed)->ring.push(samples, frames * kChannels);
}

void TapMixer::release(int slot) noexcept {
  slots_[slot].load(std::memory_order_relaxed)->state.store(kReleased, std::memory_order_release);
}

void TapMixer::advanceClock(std::uint64_t frames) noexcept {
  clock_.fetch_add(static_cast<std::int64_t>(frames), std::memory_order_acq_rel);
}

void TapMixer::attach(IOBlock block, void* context) noexcept {
  block_ = block;
  context_ = context;
}

void TapMixer::start() {
  thread_ = std::thread(&TapMixer::run, this);
  // Ahead of ordinary threads where the system allows it; without the privilege the mixer
  // runs at normal priority, which its 5 ms passes and the delay tolerate.
  sched_param param{};
  param.sched_priority = 10;
  pthread_setschedparam(thread_.native_handle(), SCHED_FIFO, &param);
}

void TapMixer::stop() {
  stopping_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

bool TapMixer::insideMixer() noexcept {
  return tInsideMixer;
}

// The thread's only system calls are the clock and the sleep between passes, outside them.
void TapMixer::run() noexcept {
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now();
  while (!stopping_.load(std::memory_order_acquire)) {
    tInsideMixer = true;
    mixAvailable();
    tInsideMixer = false;
    next += kPassInterval;
    const auto now = Clock::now();
    // After a long preemption the next pass comes at once, but the schedule does not try to
    // make up for every missed pass.
    if (next < now - 20 * kPassInterval) next = now;
    std::this_thread::sleep_until(next);
  }
}

// Real-time: no lock, no allocation, no system call beyond the clock, never waits.
void TapMixer::mixAvailable() noexcept {
  if (changed_.load(std::memory_order_acquire)) {
    static const IOBuffer kForeign{0, 0, nullptr};
    const IOBufferList list{1, &kForeign};
    block_(context_, &list);
    return;
  }
  const std::int64_t limit = clock() - delayFrames_;
  while (next_ + static_cast<std::int64_t>(kBlockFrames) <= limit) {
    mix_.fill(0.0f);
    for (auto& entry : slots_) {
      Slot* slot = entry.load(std::memory_order_acquire);
      if (slot == nullptr) continue;
      const int state = slot->state.load(std::memory_order_acquire);
      if (state == kFree) continue;
      mixInto(*slot, next_);
      if (state == kReleased && slot->ring.size() == 0)
        slot->state.store(kFree, std::memory_order_release);
    }
    const IOBuffer buffer{kChannels, static_cast<std::uint32_t>(sizeof mix_), mix_.data()};
    const IOBufferList list{1, &buffer};
    block_(context_, &list);
    next_ += kBlockFrames;
    blocks_.fetch_add(1, std::memory_order_acq_rel);
  }
}

// Real-time: no lock, no allocation, no system call beyond the clock, never waits.
void TapMixer::mixInto(Slot& slot, std::int64_t start) noexcept {
  const std::uint64_t read = slot.ring.readPosition();
  std::int64_t position =
      slot.firstFrame + static_cast<std::int64_t>((read - slot.firstSample) / kChannels);
  std::uint64_t available = slot.ring.size() / kChannels;
  // What lies before the block came too late for it and is dropped.
  while (position < start && available > 0) {
    const std::uint64_t skip = std::min<std::uint64_t>(
        {static_cast<std::uint64_t>(start - position), available, kBlockFrames});
    slot.ring.pop(scratch_.data(), skip * kChannels);
    position += static_cast<std::int64_t>(skip);
    available -= skip;
  }
  if (position < start) return;
  const std::int64_t offset = position - start;
  if (offset >= static_cast<std::int64_t>(kBlockFrames)) return;
  const std::size_t frames = static_cast<std::size_t>(
      std::min<std::uint64_t>(available, kBlockFrames - static_cast<std::uint64_t>(offset)));
  const std::size_t samples = slot.ring.pop(scratch_.data(), frames * kChannels);
  float* into = mix_.data() + offset * kChannels;
  for (std::size_t i = 0; i < samples; ++i) into[i] += scratch_[i];
}

}  // namespace orvel::platform
