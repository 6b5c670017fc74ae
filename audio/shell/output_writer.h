#pragma once

#include <functional>
#include <string_view>

namespace orvel {

// Writes whole lines to a descriptor without ever sleeping inside a write: a pipe or socket is
// made non-blocking for as long as the writer lives, and while it is full the writer calls
// `waitWritable`, which may do other work meanwhile (the command thread runs the device
// callbacks). Any other kind of descriptor (a file, a terminal) is written as it is.
class OutputWriter {
 public:
  OutputWriter(int fd, std::function<void()> waitWritable);
  // Gives the descriptor its flags back.
  ~OutputWriter();
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // All of `line`, unless the descriptor fails (the reader went away): the rest is dropped.
  void write(std::string_view line);

 private:
  const int fd_;
  const std::function<void()> waitWritable_;
  int restoredFlags_ = -1;  // the flags to put back, when they were changed
};

}  // namespace orvel
