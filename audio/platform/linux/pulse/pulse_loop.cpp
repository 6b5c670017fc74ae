#include "pulse_loop.h"

#include <poll.h>

namespace orvel::platform {

namespace {
// libpulse's callbacks and miniaudio's conversions on their stack buffers need a few tens of
// kilobytes; only touched pages count against the process's memory.
constexpr std::size_t kStackBytes = 1 << 20;
}  // namespace

std::unique_ptr<PulseLoop> PulseLoop::start() {
  std::unique_ptr<PulseLoop> loop(new PulseLoop());
  loop->mainloop_ = pa_mainloop_new();
  if (loop->mainloop_ == nullptr) return nullptr;
  loop->api_ = pa_mainloop_get_api(loop->mainloop_);
  pa_mainloop_set_poll_func(loop->mainloop_, &PulseLoop::pollUnlocked, loop.get());
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  const bool sized = pthread_attr_setstacksize(&attributes, kStackBytes) == 0;
  loop->threadStarted_ =
      sized && pthread_create(&loop->thread_, &attributes, &PulseLoop::run, loop.get()) == 0;
  pthread_attr_destroy(&attributes);
  if (!loop->threadStarted_) return nullptr;
  return loop;
}

PulseLoop::~PulseLoop() {
  if (threadStarted_) {
    {
      // Under the lock the loop's thread is polling or yet to run its first pass, so the quit
      // is seen: a wakeup sent between its check and its poll would be cleared by the poll's
      // preparation, and the thread would sleep on for good.
      const Lock held(mutex_);
      pa_mainloop_quit(mainloop_, 0);
    }
    pthread_join(thread_, nullptr);
  }
  if (mainloop_ != nullptr) pa_mainloop_free(mainloop_);
}

void* PulseLoop::run(void* self) {
  auto& loop = *static_cast<PulseLoop*>(self);
  Lock held(loop.mutex_);
  while (pa_mainloop_iterate(loop.mainloop_, 1, nullptr) >= 0) {
  }
  return nullptr;
}

int PulseLoop::pollUnlocked(struct pollfd* fds, unsigned long count, int timeout, void* self) {
  auto& loop = *static_cast<PulseLoop*>(self);
  loop.mutex_.unlock();
  const int ready = ::poll(fds, count, timeout);
  loop.mutex_.lock();
  return ready;
}

bool PulseLoop::waitUntil(Lock& held, Clock::time_point deadline,
                          const std::function<bool()>& done) {
  return changed_.wait_until(held, deadline, done);
}

bool PulseLoop::onLoopThread() const {
  return threadStarted_ && pthread_equal(pthread_self(), thread_) != 0;
}

}  // namespace orvel::platform
