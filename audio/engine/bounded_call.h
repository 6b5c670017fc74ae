#pragma once

#include <chrono>
#include <functional>

namespace orvel {

// Runs `work` on another thread (one kept parked between calls while it is free) and waits for it
// at most `limit` of real time: a sound server that accepted the connection and then stopped
// answering would otherwise hold the caller in the library's unbounded waits. Returns true once
// `work` has finished, and everything it wrote is then visible to the caller. Returns false when
// the time ran out: `work` goes on, and must therefore own (share or hold by value) everything it
// touches. Without a thread to spare, `work` runs on the caller's thread and the wait is accepted.
bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> work);

}  // namespace orvel
