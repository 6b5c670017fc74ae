// Counts what a thread does inside real-time code that it must not: allocate memory and take
// locks. A test program that links this takes the place of malloc and the lock functions
// (under a sanitizer, which owns malloc, it counts through the sanitizer's allocation hook; under
// ThreadSanitizer, which must see every lock itself, locks are not counted).
#pragma once

namespace orvel::test {

struct RealtimeCounts {
  long allocations = 0;
  long locks = 0;
};

bool underThreadSanitizer();
bool countsLocks();

RealtimeCounts realtimeCounts() noexcept;
void resetRealtimeCounts() noexcept;

// Marks (or unmarks) the calling thread as inside real-time code. Real-time itself: no
// allocation, no lock.
void markInsideCallback(bool inside) noexcept;

// Real-time code that a test cannot mark itself (a platform thread that runs it) is found by
// asking this predicate too, on every allocation and lock.
void alsoRealtimeWhen(bool (*predicate)()) noexcept;

// Marks the current thread for the scope's lifetime.
class RealtimeScope {
 public:
  RealtimeScope() { markInsideCallback(true); }
  ~RealtimeScope() { markInsideCallback(false); }
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;
};

}  // namespace orvel::test
