/*
 * Switches a blocking pipe or socket to non-blocking mode, writes lines to it piece by piece,
 * calling back whenever it is full, and restores the old flags on destruction.
 */
#include "output_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvel {

OutputWriter::OutputWriter(int fd, std::function<void()> waitWritable)
    : fd_(fd), waitWritable_(std::move(waitWritable)) {
  struct stat kind {};
  if (::fstat(fd_, &kind) != 0 || !(S_ISFIFO(kind.st_mode) || S_ISSOCK(kind.st_mode))) return;
  const int flags = ::fcntl(fd_, F_GETFL);
  // A descriptor that is already non-blocking stays so: restoredFlags_ keeps -1 and the destructor
  // changes nothing.
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
  if (::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) restoredFlags_ = flags;
}

OutputWriter::~OutputWriter() {
  if (restoredFlags_ >= 0) ::fcntl(fd_, F_SETFL, restoredFlags_);
}

void OutputWriter::write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written > 0) {
      // A full pipe may take only part of the line; the loop goes on with the rest.
      line.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitWritable_();
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

}  // namespace orvel
