// CPU time a process has used so far, from /proc.
#pragma once

#include <sys/types.h>

namespace orvel::bench {

// Seconds of CPU time that the threads `pid` has now have run, as the scheduler accounts it to
// the nanosecond (each thread's schedstat). The user and system times of /proc/<pid>/stat are
// sampled at the timer tick instead: for processes that wake hundreds of times a second for
// tens of microseconds, in step with the sound server's timers, they came out up to twice
// the real figure in one run and half in the next. A thread that ended before a reading no
// longer counts in it, so take readings over a span in which the measured threads live.
// Throws when the process is gone.
double processCpuSeconds(pid_t pid);

}  // namespace orvel::bench
