#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel::test {

// A program started with pipes on its three standard streams; both output streams are read
// on threads of their own so that the child never blocks on a full pipe.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               bool keepStdout = true);
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  void closeInput();
  // Waits until the standard error text satisfies the predicate; false after the timeout.
  bool waitForError(const std::function<bool(const std::string&)>& done, int timeoutMs);
  bool waitForOutputBytes(std::size_t bytes, int timeoutMs);
  std::string error();
  std::string output();
  std::size_t outputSize();
  // Closes standard input if still open and waits for the end; returns the exit status, or
  // 128 + signal number.
  int finish();
  // Waits for the program to end by itself, standard input left open; -1 after the timeout.
  int waitExit(int timeoutMs);

 private:
  void drain(int fd, std::string& into);

  pid_t pid_ = -1;
  int input_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::thread outReader_;
  std::thread errReader_;
  int status_ = -1;
};

// Standard-error lines of a finished run.
std::vector<std::string> lines(const std::string& text);
// Stereo float frames from raw bytes (whole frames only).
std::vector<float> floats(const std::string& bytes);

}  // namespace orvel::test
