// What the machine charges a thread each time it sleeps and is woken, before it does any work.
// On a virtual machine this can be tens of microseconds: a process that wakes a hundred times
// a second then spends most of its CPU here, so its ratio to another process that does more
// per wakeup depends on the machine as much as on either process.
#pragma once

namespace orvel::bench {

// The CPU time of one wakeup of a thread that sleeps 20 ms on the monotonic clock and then
// goes back to sleep at once, in microseconds: the mean over `wakeups` (a 20 ms period each).
double threadWakeMicroseconds(int wakeups = 100);

}  // namespace orvel::bench
