// What a process costs the machine, from /proc: CPU time, wakeups and resident memory.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace orvel::bench {

struct Activity {
  double cpuSeconds = 0.0;    // user + system, all threads
  std::uint64_t wakeups = 0;  // voluntary context switches summed over the live threads
  double residentMb = 0.0;    // VmRSS
};

// Throws when the process is gone.
Activity activityOf(pid_t pid);

// The sum over several processes (resident memory included).
Activity activityOf(const std::vector<pid_t>& pids);

// Per second of wall time between two readings.
struct Rates {
  double cpuPercent = 0.0;
  double wakeupsPerSecond = 0.0;
};
Rates ratesBetween(const Activity& before, const Activity& after, double seconds);

}  // namespace orvel::bench
