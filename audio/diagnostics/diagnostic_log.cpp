#include "diagnostic_log.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace orvel::diagnostics {

namespace {

constexpr const char* kVariable = "ORVEL_AUDIO_LOG";
// A line is cut past this: server and device names are short, and a line is written at once.
constexpr int kLineBytes = 1024;

}  // namespace

void openFromEnvironment() noexcept {
  const char* path = std::getenv(kVariable);
  if (path == nullptr || *path == '\0' || on()) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) logFd.store(fd, std::memory_order_relaxed);
}

void write(const char* topic, const char* format, ...) noexcept {
  const int fd = logFd.load(std::memory_order_relaxed);
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[kLineBytes];
  int length =
      std::snprintf(line, sizeof(line), "%lld.%06ld %s: ", static_cast<long long>(now.tv_sec),
                    now.tv_nsec / 1000, topic);
  if (length < 0) return;
  const int prefix = length < kLineBytes - 1 ? length : kLineBytes - 1;
  va_list arguments;
  va_start(arguments, format);
  const int text = std::vsnprintf(line + prefix, sizeof(line) - prefix, format, arguments);
  va_end(arguments);
  if (text < 0) return;
  length = prefix + text < kLineBytes - 1 ? prefix + text : kLineBytes - 2;
  // A name from the server may hold anything; each event stays one line.
  for (int i = prefix; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20 || byte == 0x7f) line[i] = '?';
  }
  line[length] = '\n';
  // One write to a file opened for appending: lines of several threads never interleave.
  const ssize_t written = ::write(fd, line, static_cast<std::size_t>(length) + 1);
  (void)written;
}

void close() noexcept {
  const int fd = logFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

}  // namespace orvel::diagnostics
