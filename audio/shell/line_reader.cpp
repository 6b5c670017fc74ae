#include "line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace orvel {

LineReader::LineReader(int fd) : fd_(fd) {}

LineReader::~LineReader() {
  join();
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
  if (!queue_.empty()) {
    result.line = std::move(queue_.front());
    queue_.pop_front();
  } else {
    result.ended = ended_.load();
  }
  return result;
}

void LineReader::waitForWork(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto ready = [this] { return !queue_.empty() || ended_.load(); };
  if (timeout.count() < 0) {
    work_.wait(lock, ready);
  } else {
    work_.wait_for(lock, timeout, ready);
  }
}

bool LineReader::queueLine(std::string& line) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= kMaxWaitingLines) return false;
    queue_.push_back(std::move(line));
  }
  work_.notify_one();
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
  // An unterminated last line is dropped: only complete lines are requests. The flag is set
  // under the mutex so that a command thread about to sleep cannot miss it.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_.store(true);
  }
  work_.notify_one();
}

}  // namespace orvel
