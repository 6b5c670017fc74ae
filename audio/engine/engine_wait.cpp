#include <poll.h>

#include <cerrno>
#include <thread>

#include "clock.h"
#include "engine.h"
#include "frame_math.h"

namespace orvel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPeriodNs = 20'000'000;

// Until `fd` has `readiness` or `timeout` (for ever when negative) passed.
void pollFor(int fd, Readiness readiness, std::chrono::nanoseconds timeout) {
  if (fd < 0) {
    if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return;
  }
  struct pollfd watched = {fd, readiness == Readiness::writable ? short{POLLOUT} : short{POLLIN},
                           0};
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  limit.tv_nsec = static_cast<long>(timeout.count() % 1'000'000'000);
  while (::ppoll(&watched, 1, timeout.count() < 0 ? nullptr : &limit, nullptr) < 0 &&
         errno == EINTR) {
  }
}

}  // namespace

ma_context* Engine::callbackContext() const {
  // A configuration's devices keep the context they were opened on.
  return !inputs.empty() ? inputs.front()->context.get() : context_.get();
}

bool Engine::waitRunningCallbacks(int fd, Readiness readiness, Clock::time_point deadline,
                                  const std::function<bool()>& done,
                                  const std::function<bool()>* interrupt) {
  ma_context* const context = callbackContext();
  callbacksRunHere_ = backend_.waitForCallbacks != nullptr && context != nullptr &&
                      backend_.waitForCallbacks(context, fd, readiness, deadline, done, interrupt);
  return callbacksRunHere_;
}

Engine::HandOvers Engine::handOvers() const {
  HandOvers counts{};
  for (std::size_t i = 0; i < inputs.size() && i < counts.size(); ++i) {
    counts[i] = inputs[i]->callbacks.load();
  }
  return counts;
}

bool Engine::everyInputHandedOverSince(const HandOvers& before) const {
  const HandOvers now = handOvers();
  for (std::size_t i = 0; i < inputs.size() && i < now.size(); ++i) {
    if (now[i] == before[i]) return false;
  }
  return true;
}

void Engine::waitForWork(int fd, const std::function<bool()>& queued) {
  const bool running = !generation.empty();
  // A wait that ended for queued work carries on where it stopped once the work is done: the
  // same hand-overs to wait for, by the same time, as if the work had been done inside it.
  const bool resumed = callbacksPending_;
  callbacksPending_ = false;
  // Work queued meanwhile waits for the devices' next message only when none waits already and
  // the last wait dispatched what woke it: lines that keep coming cannot hold the callbacks off.
  const bool lazy = running && queued != nullptr && !resumed && !queued();
  bool interrupted = false;
  const std::function<bool()> interrupt = [&queued, &interrupted] {
    return interrupted = queued();
  };
  const std::int64_t untilDue = running ? dueNs() - steadyNowNs() : -1;
  if (!resumed) {
    // A tick already due only lets the callbacks run that are ready: a tick that fell behind
    // catches up without waiting for a hand-over per frame.
    workDeadline_ = Clock::time_point::max();
    if (running) {
      const Clock::time_point now = Clock::now();
      workDeadline_ = untilDue <= 0 ? now : now + std::chrono::nanoseconds(untilDue + kPeriodNs);
    }
    // The tick waits for every microphone, so that each one's backlog holds its newest
    // buffer when the tick takes from it, wherever its deliveries fall against the others'.
    handedOverBefore_ = handOvers();
  }
  if (waitRunningCallbacks(
          lazy ? -1 : fd, Readiness::readable, workDeadline_,
          [this, running] {
            return running && steadyNowNs() >= dueNs() &&
                   everyInputHandedOverSince(handedOverBefore_);
          },
          lazy ? &interrupt : nullptr)) {
    callbacksPending_ = interrupted;
    return;
  }
  if (running && untilDue <= 0) return;
  pollFor(fd, Readiness::readable, std::chrono::nanoseconds(untilDue));
}

void Engine::waitUntilWritable(int fd) {
  if (!waitRunningCallbacks(fd, Readiness::writable, Clock::time_point::max(),
                            [] { return false; })) {
    pollFor(fd, Readiness::writable, std::chrono::nanoseconds(-1));
  }
}

void Engine::pause(std::chrono::nanoseconds duration) {
  if (!waitRunningCallbacks(-1, Readiness::readable, Clock::now() + duration,
                            [] { return false; })) {
    pollFor(-1, Readiness::readable, duration);
  }
}

void Engine::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (!waitRunningCallbacks(-1, Readiness::readable, Clock::now() + limit, done)) {
    Endpoint::sleepUntil(done, limit);
  }
}

std::int64_t Engine::firstTickAfter(std::int64_t now, std::int64_t delayNs) const {
  // The wait of a tick lasts up to a period past its time, so it catches the hand-over of a
  // device that hands over at least every period and a little (512 samples every 21.3 ms),
  // and the tick finds the backlog just after it. Deliveries two periods apart or more come
  // within the wait of every other tick only, and those ticks find the backlog wherever the
  // deliveries fall, as without the wait.
  const bool afterHandOver = callbacksRunHere_ && handOverSizes_.largest() < 2 * kFrameSamples;
  return now + delayNs - (afterHandOver ? kPeriodNs : 0);
}

}  // namespace orvel
