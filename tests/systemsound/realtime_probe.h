#pragma once

// Counts what IO block invocations of the simulated platform do that real-time code must
// not: allocate memory and take locks. A thread counts while SimulatedPlatform::insideIOBlock()
// holds for it, or while a test marks it with RealtimeScope.
namespace orvel::test {

struct RealtimeCounts {
  long allocations = 0;
  long locks = 0;
};

bool underThreadSanitizer();
// Lock counting needs the process's own pthread functions, which ThreadSanitizer reserves.
bool countsLocks();

RealtimeCounts realtimeCounts();
void resetRealtimeCounts();

// Marks the current thread as real-time for its lifetime.
class RealtimeScope {
 public:
  RealtimeScope();
  ~RealtimeScope();
  RealtimeScope(const RealtimeScope&) = delete;
  RealtimeScope& operator=(const RealtimeScope&) = delete;
};

}  // namespace orvel::test
