#pragma once

// Counts the allocations and mutex locks that a thread makes while it is marked as being
// inside a real-time callback. The counting replaces the global allocation functions (under
// ThreadSanitizer, which brings its own, it hooks the sanitizer's malloc instead) and, except
// under ThreadSanitizer, which must see every lock itself, pthread_mutex_lock.
namespace orvel::testing {

struct RealtimeCounts {
  long allocations = 0;
  long locks = 0;
};

// Whether lock counting is compiled in.
bool countsLocks();

// Marks the calling thread as inside (or outside) a callback.
void markInsideCallback(bool inside) noexcept;
RealtimeCounts realtimeCounts() noexcept;
void resetRealtimeCounts() noexcept;

}  // namespace orvel::testing
