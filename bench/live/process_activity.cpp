#include "process_activity.h"

#include <dirent.h>

#include <fstream>
#include <memory>
#include <string>

#include "process_cpu.h"

namespace orvel::bench {

namespace {

// The value of a "Name:   value" line of a /proc status file, or 0 when it is missing.
std::uint64_t statusField(const std::string& path, const std::string& name) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1));
    }
  }
  return 0;
}

}  // namespace

Activity activityOf(pid_t pid) {
  Activity activity;
  activity.cpuSeconds = processCpuSeconds(pid);
  const std::string base = "/proc/" + std::to_string(pid);
  activity.residentMb = static_cast<double>(statusField(base + "/status", "VmRSS")) / 1024.0;
  // A thread's own status counts its own switches; the process's counts only its first thread.
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir((base + "/task").c_str()), ::closedir);
  if (!tasks) return activity;
  while (const dirent* entry = ::readdir(tasks.get())) {
    if (entry->d_name[0] == '.') continue;
    activity.wakeups +=
        statusField(base + "/task/" + entry->d_name + "/status", "voluntary_ctxt_switches");
  }
  return activity;
}

Activity activityOf(const std::vector<pid_t>& pids) {
  Activity total;
  for (const pid_t pid : pids) {
    const Activity one = activityOf(pid);
    total.cpuSeconds += one.cpuSeconds;
    total.wakeups += one.wakeups;
    total.residentMb += one.residentMb;
  }
  return total;
}

Rates ratesBetween(const Activity& before, const Activity& after, double seconds) {
  Rates rates;
  rates.cpuPercent = 100.0 * (after.cpuSeconds - before.cpuSeconds) / seconds;
  rates.wakeupsPerSecond = static_cast<double>(after.wakeups - before.wakeups) / seconds;
  return rates;
}

}  // namespace orvel::bench
