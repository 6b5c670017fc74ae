#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

// A program started with three pipes, for tests that check exact bytes and exit codes.
// The destructor kills and reaps a child that is still running, so no test leaves one behind.
class ChildProcess {
 public:
  // `environment` entries are added to (or replace those of) the test's own environment.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& bytes);  // blocks until the pipe took every byte (or broke)
  void closeInput();

  // Reads standard output until it holds a complete line (returned without its line feed) or
  // the time runs out (nullopt). Later calls continue where earlier ones stopped.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);

  // Waits for the exit (collecting what is still written) and returns the exit code, or -1
  // when the time ran out (the child is then killed) or -signal when a signal ended it.
  int wait(std::chrono::milliseconds timeout);

  const std::string& output() const { return stdout_; }  // every stdout byte read so far
  const std::string& errors() const { return stderr_; }  // every stderr byte read so far
  std::string unreadOutput() const { return stdout_.substr(consumed_); }
  pid_t pid() const { return pid_; }
  void signal(int number);

 private:
  bool pump(std::chrono::steady_clock::time_point deadline);  // false once both pipes closed

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::size_t consumed_ = 0;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace orvel::test
