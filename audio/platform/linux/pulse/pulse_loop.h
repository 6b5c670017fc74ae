// One libpulse main loop on a thread of its own, shared by everything one client does with the
// server: one connection's control questions, its streams, their callbacks.
//
// It stands where pa_threaded_mainloop would, for two reasons. Its thread is made with an
// explicit stack size, so it starts whatever the process's stack limit says (the default
// thread stack follows that limit, and a process given a huge one could not start any thread
// of the library's). And its lock is a std::mutex of this program, which ThreadSanitizer sees:
// libpulse is not instrumented, so a lock taken inside it hands nothing over in its eyes.
//
// Threads: the loop's thread holds the lock while it dispatches, and lets go of it only while
// it polls; every libpulse callback therefore runs under the lock and must not take it again.
// Any other thread touches libpulse objects only while it holds a Lock, and never for longer
// than a call: the sockets are non-blocking, so no call waits for the server.
#pragma once

#include <pthread.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace orvel::platform {

class PulseLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Lock = std::unique_lock<std::mutex>;

  // A started loop, or nullptr when libpulse or the thread could not be had.
  static std::unique_ptr<PulseLoop> start();
  // Quits the loop and joins its thread, which never waits for the server: bounded by this
  // program's own callbacks. Everything made on the loop must have been freed before.
  ~PulseLoop();
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;

  pa_mainloop_api* api() { return api_; }
  // Held while touching libpulse objects from any thread but the loop's.
  Lock lock() { return Lock(mutex_); }
  // Wakes every waiter; called from the loop's callbacks, under the lock.
  void signal() { changed_.notify_all(); }
  // With `held` locked: waits until `done()` or `deadline`, letting the loop run meanwhile.
  // True when `done()` held.
  bool waitUntil(Lock& held, Clock::time_point deadline, const std::function<bool()>& done);
  // True on the loop's own thread.
  bool onLoopThread() const;

 private:
  PulseLoop() = default;
  static void* run(void* self);
  static int pollUnlocked(struct pollfd* fds, unsigned long count, int timeout, void* self);

  pa_mainloop* mainloop_ = nullptr;
  pa_mainloop_api* api_ = nullptr;
  pthread_t thread_{};
  bool threadStarted_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace orvel::platform
