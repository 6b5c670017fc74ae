// A child process for tests: started with an explicit environment, its output captured,
// and always reaped. Every wait is bounded, so a stuck child fails a test instead of hanging it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvel::test {

// Variables to set on top of the test's own environment. An empty value removes the variable.
using EnvironmentOverrides = std::map<std::string, std::string>;

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH
  EnvironmentOverrides environment;
  std::string stdinPath = "/dev/null";
  std::string stdoutPath;  // empty: a pipe the parent reads
  std::string stderrPath;  // empty: a pipe the parent reads
};

struct CommandResult {
  int exitStatus = -1;  // exit code, or 128 + signal number
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started (with the exec error).
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // stop()
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True while the child has not exited (reaps it when it has).
  bool running();

  // Exit status once the child has ended, waiting at most `timeout`.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);

  // SIGTERM, then SIGKILL when it is still alive after `grace`. Returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  // Reads standard output until `bytes` arrived, end of file or the timeout; returns what came.
  std::string readOutput(std::size_t bytes, std::chrono::milliseconds timeout);

  // Reads both pipes to their end and waits for the exit; kills the child and throws
  // std::runtime_error when that takes longer than `timeout`.
  CommandResult finish(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int outFd_ = -1;
  int errFd_ = -1;
};

// Runs a command to its end with a bound on its run time.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const EnvironmentOverrides& environment,
                         std::chrono::milliseconds timeout);

}  // namespace orvel::test
