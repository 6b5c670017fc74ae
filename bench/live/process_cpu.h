// CPU time a process has used so far (user + system), from /proc.
#pragma once

#include <sys/types.h>

namespace orvel::bench {

// Seconds of CPU time of `pid`; throws when the process is gone.
double processCpuSeconds(pid_t pid);

}  // namespace orvel::bench
