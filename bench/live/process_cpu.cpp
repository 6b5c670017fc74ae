#include "process_cpu.h"

#include <dirent.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvel::bench {

double processCpuSeconds(pid_t pid) {
  const std::string tasksPath = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(tasksPath.c_str()), ::closedir);
  if (!tasks) throw std::runtime_error("no process " + std::to_string(pid));
  unsigned long long nanoseconds = 0;
  while (const dirent* entry = ::readdir(tasks.get())) {
    if (entry->d_name[0] == '.') continue;
    // The first field is the time the thread has run, in nanoseconds. A thread that ended
    // since the directory was read has no file any more.
    std::ifstream schedstat(tasksPath + "/" + entry->d_name + "/schedstat");
    unsigned long long ran = 0;
    if (schedstat >> ran) nanoseconds += ran;
  }
  return static_cast<double>(nanoseconds) / 1e9;
}

}  // namespace orvel::bench
