/*
 * Reads a descriptor on a separate thread, cuts its bytes at line feeds and hands the lines over
 * through a bounded queue. run() collects bytes and passes each finished line to queueLine();
 * next() takes the oldest one without waiting for input. The mutex keeps the queue, the work_ flag
 * and the eventfd's readiness in step. Once input ends the eventfd stays readable, so a sleeping
 * consumer wakes and learns of the end.
 */
#include "line_reader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvel {

namespace {

void raise(int ready) {
  const std::uint64_t one = 1;
  const ssize_t written = ::write(ready, &one, sizeof one);
  static_cast<void>(written);  // only fails when the counter is already far from zero
}

void lower(int ready) {
  std::uint64_t count = 0;
  const ssize_t got = ::read(ready, &count, sizeof count);
  static_cast<void>(got);  // fails only when it was not raised
}

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (ready_ < 0) throw std::runtime_error(std::string("eventfd failed: ") + std::strerror(errno));
}

LineReader::~LineReader() {
  join();
  ::close(ready_);
}

void LineReader::start() {
  try {
    thread_ = std::thread(&LineReader::run, this);
  } catch (const std::system_error& error) {
    // libc++ already words it this way; libstdc++ gives only the reason.
    const std::string prefix = "thread constructor failed";
    const std::string reason = error.what();
    throw std::runtime_error(
        reason.compare(0, prefix.size(), prefix) == 0 ? reason : prefix + ": " + reason);
  }
}

void LineReader::join() {
  if (thread_.joinable()) thread_.join();
}

LineReader::Next LineReader::next() {
  Next result;
  std::lock_guard<std::mutex> lock(mutex_);
  result.readerFailed = failed_.load();
  if (!queue_.empty()) {
    result.line = std::move(queue_.front());
    queue_.pop_front();
    // After the end of input the signal is left up even with the queue empty, so that the consumer
    // calls again and gets ended.
    if (queue_.empty() && !ended_.load()) {
      work_.store(false, std::memory_order_release);
      lower(ready_);
    }
  } else {
    result.ended = ended_.load();
  }
  return result;
}

bool LineReader::queueLine(std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxWaitingLines) return false;
    queue_.push_back(std::move(line));
    // Only the step from empty to one line signals, so the counter stays at 1 and a single read in
    // lower() clears it.
    if (queue_.size() == 1 && !ended_.load()) {
      work_.store(true, std::memory_order_release);
      raise(ready_);
    }
  }
  line.clear();
  return true;
}

void LineReader::run() {
  std::string line;
  char buffer[65536];
  bool stop = false;
  while (!stop) {
    const ssize_t got = ::read(fd_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of input, or a read error: both end the input
    const char* cursor = buffer;
    const char* const end = buffer + got;
    while (cursor < end && !stop) {
      const char* newline = static_cast<const char*>(std::memchr(cursor, '\n', end - cursor));
      const char* stretchEnd = newline != nullptr ? newline : end;
      const std::size_t stretch = static_cast<std::size_t>(stretchEnd - cursor);
      // The subtraction cannot wrap, because line never grows past the limit: with 1048570 bytes
      // held, a stretch of 6 still fits and one of 7 ends the reader.
      if (stretch > kMaxLineBytes - line.size()) {
        failed_.store(true);
        stop = true;
        break;
      }
      line.append(cursor, stretch);
      cursor = stretchEnd;
      if (newline != nullptr) {
        ++cursor;
        if (!queueLine(line)) {
          failed_.store(true);
          stop = true;
        }
      }
    }
  }
  // An unterminated last line is dropped: only complete lines are requests. The descriptor
  // stays readable from now on.
  std::lock_guard<std::mutex> lock(mutex_);
  // With lines still queued the eventfd is already up. Holding the lock until ended_ is set keeps
  // next() from lowering it in between.
  if (queue_.empty()) raise(ready_);
  work_.store(true, std::memory_order_release);
  ended_.store(true);
}

}  // namespace orvel
