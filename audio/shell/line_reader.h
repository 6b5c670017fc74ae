#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvel {

// Cuts a file descriptor's bytes into lines on a thread of its own and queues them for the
// command thread. It never waits for the consumer: past the limits it gives up instead, so a
// runaway parent cannot make the process grow without bound.
class LineReader {
 public:
  static constexpr std::size_t kMaxLineBytes = 1048576;
  static constexpr std::size_t kMaxWaitingLines = 128;

  explicit LineReader(int fd);
  ~LineReader();  // joins the thread
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Starts the reader thread; throws "thread constructor failed: ..." when the platform refuses.
  void start();

  struct Next {
    std::optional<std::string> line;  // the oldest waiting line, if any
    bool ended = false;               // no line waiting and input has ended
  };
  Next next();

  // Sleeps until a line is waiting, the reader has stopped, or `timeout` has passed; a
  // negative timeout waits for the reader alone. The reader wakes it for every line it queues
  // and when it stops, so an idle command thread costs no wakeups at all.
  void waitForWork(std::chrono::nanoseconds timeout);

  bool readerFailed() const noexcept { return failed_.load(); }
  void join();

 private:
  void run();
  bool queueLine(std::string& line);

  const int fd_;
  std::deque<std::string> queue_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace orvel
