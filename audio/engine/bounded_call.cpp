#include "bounded_call.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace orvel {

namespace {

// Shared by the waiting caller and the worker; the last owner frees it.
struct Completion {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
};

// One thread kept parked between calls, so that a call costs a hand-over instead of a thread
// made and torn down. While it is held by work whose caller gave up (a server that stopped
// answering), calls get threads of their own, as they would without it.
class ParkedWorker {
 public:
  // Never destroyed: at exit the thread may still be held inside a hung call into the server,
  // and nothing could wait for it.
  static ParkedWorker& instance() {
    static auto* const worker = new ParkedWorker;
    return *worker;
  }

  // Takes `job` and starts it when the parked thread is free; leaves it alone otherwise.
  bool tryRun(std::function<void()>& job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (busy_) return false;
    if (!started_) {
      try {
        std::thread([this] { serve(); }).detach();
      } catch (const std::system_error&) {
        return false;
      }
      started_ = true;
    }
    job_ = std::move(job);
    busy_ = true;
    wake_.notify_one();
    return true;
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return job_ != nullptr; });
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      busy_ = false;
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::function<void()> job_;
  bool busy_ = false;
  bool started_ = false;
};

}  // namespace

bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> work) {
  auto completion = std::make_shared<Completion>();
  auto task = std::make_shared<std::function<void()>>(std::move(work));
  std::function<void()> job = [completion, task]() {
    (*task)();
    // What the work captured is released on this thread, not on a caller that gave up.
    *task = nullptr;
    std::lock_guard<std::mutex> lock(completion->mutex);
    completion->done = true;
    completion->finished.notify_all();
  };
  if (!ParkedWorker::instance().tryRun(job)) {
    try {
      std::thread(std::move(job)).detach();
    } catch (const std::system_error&) {
      (*task)();
      return true;
    }
  }
  std::unique_lock<std::mutex> lock(completion->mutex);
  return completion->finished.wait_for(lock, limit, [&] { return completion->done; });
}

}  // namespace orvel
