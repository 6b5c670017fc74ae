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

}  // namespace

bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> work) {
  auto completion = std::make_shared<Completion>();
  auto task = std::make_shared<std::function<void()>>(std::move(work));
  try {
    std::thread([completion, task]() {
      (*task)();
      // What the work captured is released on this thread, not on a caller that gave up.
      *task = nullptr;
      std::lock_guard<std::mutex> lock(completion->mutex);
      completion->done = true;
      completion->finished.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    (*task)();
    return true;
  }
  std::unique_lock<std::mutex> lock(completion->mutex);
  return completion->finished.wait_for(lock, limit, [&] { return completion->done; });
}

}  // namespace orvel
