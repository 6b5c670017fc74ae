#pragma once

#include <atomic>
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

  // Throws "eventfd failed: ..." when the platform refuses the descriptor it signals on.
  explicit LineReader(int fd);
  ~LineReader();  // joins the thread
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Starts the reader thread; throws "thread constructor failed: ..." when the platform refuses.
  void start();

  struct Next {
    std::optional<std::string> line;  // the oldest waiting line, if any
    bool ended = false;               // no line waiting and input has ended
    // The reader had given up when the line was taken. A reader gives up on a full queue
    // with lines waiting, so the first line taken after that is handled before the loop ends.
    bool readerFailed = false;
  };
  Next next();

  // Readable while a line is waiting or the input has ended, for the command thread to sleep
  // on beside whatever else it waits for: an idle command thread costs no wakeups at all.
  int readyFd() const noexcept { return ready_; }
  // What readyFd's readiness says, read without a system call (from any thread).
  bool hasWork() const noexcept { return work_.load(std::memory_order_acquire); }

  bool readerFailed() const noexcept { return failed_.load(); }
  void join();

 private:
  void run();
  bool queueLine(std::string& line);

  const int fd_;
  std::deque<std::string> queue_;
  std::mutex mutex_;
  // An eventfd, written when the queue gets its first line or the input ends, and read back
  // when the command thread takes the last line: readable exactly while there is work.
  int ready_ = -1;
  std::atomic<bool> work_{false};  // raised and lowered with ready_
  std::atomic<bool> ended_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace orvel
