#include "pulse_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <ctime>

// libpulse declares the event types and leaves them to each implementation of its interface.
struct pa_io_event {
  orvel::platform::PulseLoop* loop;
  int fd;
  pa_io_event_flags_t events;
  pa_io_event_cb_t callback;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  bool dead = false;
};

struct pa_time_event {
  orvel::platform::PulseLoop* loop;
  pa_time_event_cb_t callback;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  bool enabled = false;
  bool monotonic = false;  // given on libpulse's real-time clock (CLOCK_MONOTONIC)
  std::int64_t dueUs = 0;  // on CLOCK_MONOTONIC
  timeval given{};         // as given, handed back to the callback
  bool dead = false;
};

struct pa_defer_event {
  orvel::platform::PulseLoop* loop;
  pa_defer_event_cb_t callback;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool enabled = true;
  bool dead = false;
};

namespace orvel::platform {

namespace {

// libpulse's callbacks and miniaudio's conversions on their stack buffers need a few tens of
// kilobytes; only touched pages count against the process's memory.
constexpr std::size_t kStackBytes = 1 << 20;

// The mark libpulse sets in a time's microseconds when the time is on its real-time clock
// (PA_TIMEVAL_RTCLOCK, not in its public headers; part of how every loop reads its times).
constexpr suseconds_t kRealTimeClockMark = suseconds_t{1} << 30;

std::int64_t microsecondsOn(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return std::int64_t{now.tv_sec} * 1000000 + now.tv_nsec / 1000;
}

short toPoll(pa_io_event_flags_t events) {
  return static_cast<short>(
      ((events & PA_IO_EVENT_INPUT) ? POLLIN : 0) | ((events & PA_IO_EVENT_OUTPUT) ? POLLOUT : 0) |
      ((events & PA_IO_EVENT_ERROR) ? POLLERR : 0) | ((events & PA_IO_EVENT_HANGUP) ? POLLHUP : 0));
}

pa_io_event_flags_t fromPoll(short revents) {
  return static_cast<pa_io_event_flags_t>(((revents & POLLIN) ? PA_IO_EVENT_INPUT : 0) |
                                          ((revents & POLLOUT) ? PA_IO_EVENT_OUTPUT : 0) |
                                          ((revents & POLLERR) ? PA_IO_EVENT_ERROR : 0) |
                                          ((revents & POLLHUP) ? PA_IO_EVENT_HANGUP : 0));
}

void arm(pa_time_event* event, const timeval* when) {
  event->enabled = when != nullptr;
  if (when == nullptr) return;
  event->given = *when;
  event->monotonic = (when->tv_usec & kRealTimeClockMark) != 0;
  const std::int64_t usec =
      std::int64_t{when->tv_sec} * 1000000 + (when->tv_usec & ~kRealTimeClockMark);
  event->dueUs = event->monotonic
                     ? usec
                     : microsecondsOn(CLOCK_MONOTONIC) + (usec - microsecondsOn(CLOCK_REALTIME));
}

// Moves the freed events out of `events`, keeping the order of the rest.
template <typename Event>
std::vector<Event*> takeDead(std::vector<Event*>& events) {
  std::vector<Event*> dead;
  std::size_t kept = 0;
  for (Event* event : events) {
    if (event->dead) {
      dead.push_back(event);
    } else {
      events[kept++] = event;
    }
  }
  events.resize(kept);
  return dead;
}

}  // namespace

struct PulseLoop::Interface {
  static PulseLoop& of(pa_mainloop_api* api) { return *static_cast<PulseLoop*>(api->userdata); }

  static pa_io_event* ioNew(pa_mainloop_api* api, int fd, pa_io_event_flags_t events,
                            pa_io_event_cb_t callback, void* userdata) {
    PulseLoop& loop = of(api);
    auto* event = new pa_io_event{&loop, fd, events, callback, userdata};
    loop.io_.push_back(event);
    loop.changed();
    return event;
  }
  static void ioEnable(pa_io_event* event, pa_io_event_flags_t events) {
    if (event->events == events) return;
    event->events = events;
    event->loop->changed();
  }
  static void ioFree(pa_io_event* event) {
    event->dead = true;
    event->loop->dead_ = true;
    event->loop->changed();  // its descriptor may be closed next
  }
  static void ioSetDestroy(pa_io_event* event, pa_io_event_destroy_cb_t destroy) {
    event->destroy = destroy;
  }

  static pa_time_event* timeNew(pa_mainloop_api* api, const timeval* when,
                                pa_time_event_cb_t callback, void* userdata) {
    PulseLoop& loop = of(api);
    auto* event = new pa_time_event{&loop, callback, userdata};
    arm(event, when);
    loop.timers_.push_back(event);
    if (event->enabled) loop.changed();
    return event;
  }
  static void timeRestart(pa_time_event* event, const timeval* when) {
    arm(event, when);
    if (event->enabled) event->loop->changed();
  }
  static void timeFree(pa_time_event* event) {
    event->dead = true;
    event->loop->dead_ = true;
  }
  static void timeSetDestroy(pa_time_event* event, pa_time_event_destroy_cb_t destroy) {
    event->destroy = destroy;
  }

  static pa_defer_event* deferNew(pa_mainloop_api* api, pa_defer_event_cb_t callback,
                                  void* userdata) {
    PulseLoop& loop = of(api);
    auto* event = new pa_defer_event{&loop, callback, userdata};
    loop.deferred_.push_back(event);
    loop.changed();
    return event;
  }
  static void deferEnable(pa_defer_event* event, int enabled) {
    event->enabled = enabled != 0;
    if (event->enabled) event->loop->changed();
  }
  static void deferFree(pa_defer_event* event) {
    event->dead = true;
    event->loop->dead_ = true;
  }
  static void deferSetDestroy(pa_defer_event* event, pa_defer_event_destroy_cb_t destroy) {
    event->destroy = destroy;
  }

  static void quit(pa_mainloop_api* api, int) {
    PulseLoop& loop = of(api);
    loop.quit_ = true;
    loop.changed();
  }
};

PulseLoop::PulseLoop() {
  api_.userdata = this;
  api_.io_new = &Interface::ioNew;
  api_.io_enable = &Interface::ioEnable;
  api_.io_free = &Interface::ioFree;
  api_.io_set_destroy = &Interface::ioSetDestroy;
  api_.time_new = &Interface::timeNew;
  api_.time_restart = &Interface::timeRestart;
  api_.time_free = &Interface::timeFree;
  api_.time_set_destroy = &Interface::timeSetDestroy;
  api_.defer_new = &Interface::deferNew;
  api_.defer_enable = &Interface::deferEnable;
  api_.defer_free = &Interface::deferFree;
  api_.defer_set_destroy = &Interface::deferSetDestroy;
  api_.quit = &Interface::quit;
}

std::unique_ptr<PulseLoop> PulseLoop::withoutThread() {
  std::unique_ptr<PulseLoop> loop(new PulseLoop());
  loop->wakeup_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wakeup_ < 0) return nullptr;
  return loop;
}

std::unique_ptr<PulseLoop> PulseLoop::start() {
  std::unique_ptr<PulseLoop> loop = withoutThread();
  if (!loop) return nullptr;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return nullptr;
  {
    // The thread starts by taking the lock, so it sees thread_ stored.
    const Lock held(loop->mutex_);
    const bool sized = pthread_attr_setstacksize(&attributes, kStackBytes) == 0;
    loop->threadStarted_ =
        sized && pthread_create(&loop->thread_, &attributes, &PulseLoop::run, loop.get()) == 0;
  }
  pthread_attr_destroy(&attributes);
  if (!loop->threadStarted_) return nullptr;
  return loop;
}

PulseLoop::~PulseLoop() {
  if (threadStarted_) {
    {
      // Under the lock the loop's thread is polling or yet to check the flag: either it sees
      // the flag or the wakeup ends its poll.
      const Lock held(mutex_);
      quit_ = true;
      changed();
    }
    pthread_join(thread_, nullptr);
  }
  destroyAll();
  if (wakeup_ >= 0) ::close(wakeup_);
}

void PulseLoop::changed() {
  // Under the lock nobody polls but a thread that let go of it to do so; a change made while
  // the loop dispatches is seen by its next poll.
  if (wakeupSent_ || !polling_) return;
  wakeupSent_ = true;
  const std::uint64_t one = 1;
  const ssize_t written = ::write(wakeup_, &one, sizeof one);
  static_cast<void>(written);  // only fails when the counter is already far from zero
}

void* PulseLoop::run(void* self) {
  auto& loop = *static_cast<PulseLoop*>(self);
  const Lock held(loop.mutex_);
  loop.running_ = true;
  loop.runner_ = pthread_self();
  while (!loop.quit_) loop.iterate(Clock::time_point::max(), nullptr, nullptr);
  loop.running_ = false;
  return nullptr;
}

bool PulseLoop::runOnce(Clock::time_point until, const std::function<bool()>& done,
                        const std::function<bool()>* interrupt) {
  running_ = true;
  runner_ = pthread_self();
  const bool interrupted = iterate(until, &done, interrupt);
  running_ = false;
  // A waiter that slept while this thread ran the loop may take it over.
  changed_.notify_all();
  return interrupted;
}

// One pass, under the lock: deferred work, a poll, then whatever is due or ready. A waiter
// that deferred work satisfied only polls for what is ready already.
bool PulseLoop::iterate(Clock::time_point until, const std::function<bool()>* done,
                        const std::function<bool()>* interrupt) {
  dispatchDeferred();
  if (quit_) return false;
  if (done != nullptr && (*done)()) until = Clock::now();
  pollUnlocked(until);
  if (quit_) return false;
  // What the poll found stays ready: the next pass polls it again.
  if (interrupt != nullptr && (*interrupt)()) return true;
  dispatchTimers();
  if (quit_) return false;
  dispatchIo();
  reapDead();
  return false;
}

void PulseLoop::dispatchDeferred() {
  // By index: a callback may add events.
  for (std::size_t i = 0; i < deferred_.size() && !quit_; ++i) {
    pa_defer_event* event = deferred_[i];
    if (!event->dead && event->enabled) event->callback(&api_, event, event->userdata);
  }
}

int PulseLoop::pollTimeout(Clock::time_point until) const {
  for (const pa_defer_event* event : deferred_) {
    if (!event->dead && event->enabled) return 0;
  }
  const std::int64_t nowUs = microsecondsOn(CLOCK_MONOTONIC);
  // The steady clock reads CLOCK_MONOTONIC, as the timers do.
  bool any = until != Clock::time_point::max();
  std::int64_t first =
      any ? std::chrono::duration_cast<std::chrono::microseconds>(until.time_since_epoch()).count()
          : 0;
  for (const pa_time_event* event : timers_) {
    if (event->dead || !event->enabled) continue;
    if (!any || event->dueUs < first) first = event->dueUs;
    any = true;
  }
  if (!any) return -1;
  const std::int64_t left = first - nowUs;
  if (left <= 0) return 0;
  // Rounded up, so that the timer is due when the poll ends.
  const std::int64_t ms = (left + 999) / 1000;
  return ms > (1 << 30) ? (1 << 30) : static_cast<int>(ms);
}

void PulseLoop::pollUnlocked(Clock::time_point until) {
  polled_.resize(1 + io_.size());
  polled_[0] = {wakeup_, POLLIN, 0};
  for (std::size_t i = 0; i < io_.size(); ++i) {
    const pa_io_event* event = io_[i];
    // A negative descriptor is left out of the poll.
    polled_[1 + i] = {event->dead ? -1 : event->fd, event->dead ? short{0} : toPoll(event->events),
                      0};
  }
  polledIo_ = io_.size();
  const int timeout = pollTimeout(until);
  polling_ = true;
  mutex_.unlock();
  const int ready = ::poll(polled_.data(), polled_.size(), timeout);
  mutex_.lock();
  polling_ = false;
  if (ready <= 0) {
    for (struct pollfd& entry : polled_) entry.revents = 0;
    return;
  }
  if ((polled_[0].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    const ssize_t got = ::read(wakeup_, &count, sizeof count);
    static_cast<void>(got);  // a wakeup already read is as good
    wakeupSent_ = false;
  }
}

void PulseLoop::dispatchTimers() {
  const std::int64_t now = microsecondsOn(CLOCK_MONOTONIC);
  // Timers added by a callback wait for the next pass.
  const std::size_t count = timers_.size();
  for (std::size_t i = 0; i < count && !quit_; ++i) {
    pa_time_event* event = timers_[i];
    if (event->dead || !event->enabled || event->dueUs > now) continue;
    event->enabled = false;
    timeval when = event->given;
    if (event->monotonic) {
      when.tv_sec = static_cast<time_t>(event->dueUs / 1000000);
      when.tv_usec = static_cast<suseconds_t>(event->dueUs % 1000000) | kRealTimeClockMark;
    }
    event->callback(&api_, event, &when, event->userdata);
  }
}

void PulseLoop::dispatchIo() {
  // io_ keeps its order and only grows until reapDead, so the poll's entries still match it.
  for (std::size_t i = 0; i < polledIo_ && !quit_; ++i) {
    const short revents = polled_[1 + i].revents;
    pa_io_event* event = io_[i];
    if (revents == 0 || event->dead) continue;
    event->callback(&api_, event, event->fd, fromPoll(revents), event->userdata);
  }
}

void PulseLoop::reapDead() {
  // A destroy callback may free further events.
  while (dead_) {
    dead_ = false;
    for (pa_io_event* event : takeDead(io_)) {
      if (event->destroy != nullptr) event->destroy(&api_, event, event->userdata);
      delete event;
    }
    for (pa_time_event* event : takeDead(timers_)) {
      if (event->destroy != nullptr) event->destroy(&api_, event, event->userdata);
      delete event;
    }
    for (pa_defer_event* event : takeDead(deferred_)) {
      if (event->destroy != nullptr) event->destroy(&api_, event, event->userdata);
      delete event;
    }
  }
}

void PulseLoop::destroyAll() {
  for (pa_io_event* event : io_) event->dead = true;
  for (pa_time_event* event : timers_) event->dead = true;
  for (pa_defer_event* event : deferred_) event->dead = true;
  dead_ = true;
  reapDead();
}

bool PulseLoop::waitUntil(Lock& held, Clock::time_point deadline, const std::function<bool()>& done,
                          const std::function<bool()>* interrupt) {
  if (threadStarted_) return changed_.wait_until(held, deadline, done);
  bool ran = false;
  for (;;) {
    const bool finished = done();
    const Clock::time_point now = Clock::now();
    const bool over = finished || now >= deadline;
    if (over && (ran || running_)) return finished;
    if (running_) {
      // Another waiter runs the loop: what it dispatches signals, and its end hands it over.
      changed_.wait_until(held, deadline);
      if (interrupt != nullptr && (*interrupt)()) return done();
      continue;
    }
    // Over already: only what is ready now is dispatched, without sleeping.
    if (runOnce(over ? now : deadline, done, interrupt)) return done();
    ran = true;
  }
}

bool PulseLoop::onLoopThread() const {
  return running_ && pthread_equal(pthread_self(), runner_) != 0;
}

}  // namespace orvel::platform
