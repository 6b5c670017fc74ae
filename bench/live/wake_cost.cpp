/*
 * Sleeps to a series of absolute deadlines and divides the thread's own CPU time by the number of
 * sleeps, so the time spent asleep counts for nothing.
 */
#include "wake_cost.h"

#include <time.h>

namespace orvel::bench {

namespace {

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

double threadWakeMicroseconds(int wakeups) {
  constexpr long kPeriodNs = 20'000'000;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  const double before = threadCpuSeconds();
  for (int i = 0; i < wakeups; ++i) {
    next.tv_nsec += kPeriodNs;
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    // An interrupted sleep returns nonzero and is resumed towards the same deadline.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
  }
  return (threadCpuSeconds() - before) / wakeups * 1e6;
}

}  // namespace orvel::bench
