// One libpulse main loop, shared by everything one client does with the server: one
// connection's control questions, its streams, their callbacks. It runs either on a thread of
// its own or on the threads that wait for it.
//
// It stands where pa_threaded_mainloop would, for three reasons. Its thread is made with an
// explicit stack size, so it starts whatever the process's stack limit says (the default
// thread stack follows that limit, and a process given a huge one could not start any thread
// of the library's). Its lock is a std::mutex of this program, which ThreadSanitizer sees:
// libpulse is not instrumented, so a lock taken inside it hands nothing over in its eyes. And
// it is its own implementation of libpulse's main-loop interface: libpulse's loop writes to a
// wakeup pipe and reads it back whenever a callback re-arms an event, which is most of the
// system calls of a stream's every message; here a change made while the loop dispatches is
// simply seen by its next poll, and only a change made while it sleeps in its poll wakes it.
//
// Without a thread of its own, the loop runs whenever a thread waits on it (waitUntil): one
// waiter at a time polls and dispatches, the others sleep until what they wait for happened
// or the one running it lets go. A process whose command thread waits on the loop for its own
// work as well then wakes once for a device's message and the work it brings, where a loop
// thread would wake itself and then the command thread.
//
// Threads: the running thread holds the lock while it dispatches, and lets go of it only while
// it polls; every libpulse callback therefore runs under the lock and must not take it again.
// Any other thread touches libpulse objects only while it holds a Lock, and never for longer
// than a call: the sockets are non-blocking, so no call waits for the server.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <pulse/mainloop-api.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orvel::platform {

class PulseLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;

  // A loop running on a thread of its own, or nullptr when its wakeup or its thread could not
  // be had.
  static std::unique_ptr<PulseLoop> start();
  // A loop run by the threads that wait on it, or nullptr when its wakeup could not be had.
  static std::unique_ptr<PulseLoop> withoutThread();
  // Quits the loop and joins its thread, if it has one, which never waits for the server:
  // bounded by this program's own callbacks. Everything made on the loop must have been freed
  // before, and no thread may be waiting on it; events left over are destroyed here.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_mainloop_api* api() { return &api_; }
  // Held while touching libpulse objects from any thread but the loop's.
  Lock lock() { return Lock(mutex_); }
  // Wakes every waiter; called from the loop's callbacks, under the lock.
  void signal() { changed_.notify_all(); }
  // With `held` locked: waits until `done()` or `deadline`, letting the loop run meanwhile.
  // True when `done()` held. On a loop without a thread, the caller runs it unless another
  // waiter does, and lets it dispatch what is ready at least once, even when `done()` held or
  // the deadline had passed from the start.
  //
  // `interrupt`, when given, is asked whenever the caller wakes from the loop's poll (or from
  // another waiter's turn), before anything the poll found is dispatched; when it holds, the
  // wait ends there and leaves that to the next one. It lets a thread that is woken by the
  // devices' messages take work of its own that arrived meanwhile, without a wakeup, before
  // the callbacks that work feeds. A loop with a thread of its own never asks it.
  bool waitUntil(Lock& held, Clock::time_point deadline, const std::function<bool()>& done,
                 const std::function<bool()>* interrupt = nullptr);
  // True on the thread that is running the loop, while it does.
  bool onLoopThread() const;

 private:
  // libpulse's main-loop interface: plain functions over the loop's events.
  struct Interface;

  PulseLoop();
  // Under the lock: a change to the events that the loop's next poll has to see.
  void changed();
  static void* run(void* self);
  // One pass on the calling thread, its poll ending by `until` at the latest, or at once when
  // `done()` holds before it. True when `interrupt` held after the poll, before dispatching.
  bool runOnce(Clock::time_point until, const std::function<bool()>& done,
               const std::function<bool()>* interrupt);
  bool iterate(Clock::time_point until, const std::function<bool()>* done,
               const std::function<bool()>* interrupt);
  void dispatchDeferred();
  int pollTimeout(Clock::time_point until) const;
  void pollUnlocked(Clock::time_point until);
  void dispatchTimers();
  void dispatchIo();
  void reapDead();
  void destroyAll();

  pa_mainloop_api api_{};
  std::vector<pa_io_event*> io_;
  std::vector<pa_time_event*> timers_;
  std::vector<pa_defer_event*> deferred_;
  std::vector<struct pollfd> polled_;  // [0]: the wakeup; then io_ in order, as last polled
  std::size_t polledIo_ = 0;           // how many of io_ the last poll covered
  bool dead_ = false;                  // an event was freed since the last reaping
  bool quit_ = false;
  bool wakeupSent_ = false;
  bool polling_ = false;  // a thread sleeps in the poll: only then does a change need a wakeup
  bool running_ = false;  // a thread is running the loop (runner_)
  pthread_t runner_{};
  int wakeup_ = -1;  // an eventfd another thread's change is written to
  pthread_t thread_{};
  bool threadStarted_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace orvel::platform
