// A child process for tests: started with pipes (or files) on its standard streams and an
// environment on top of the test's own, its output captured, and always reaped. Every wait is
// bounded, so a stuck child fails a test instead of hanging it.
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
  std::string stdinPath;   // empty: a pipe the test writes with write() and closeInput()
  std::string stdoutPath;  // empty: a pipe the test reads (unless stdoutFd is given)
  // When not negative: the child's standard output is this descriptor of the caller's (who
  // keeps it and reads the other end itself), in place of stdoutPath.
  int stdoutFd = -1;
  std::string stderrPath;  // empty: a pipe the test reads
  // The capacity of the standard output's pipe, when it is one; 0 keeps the system's (64 KiB).
  int stdoutPipeBytes = 0;
};

struct CommandResult {
  int exitStatus = -1;  // as ChildProcess::wait
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Throws std::runtime_error when the program cannot be started (with the exec error).
  explicit ChildProcess(const ChildOptions& options);
  // Pipes on all three streams.
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const EnvironmentOverrides& environment = {});
  ~ChildProcess();  // stop() when still running
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  void write(const std::string& bytes);  // blocks until the pipe took every byte (or broke)
  void closeInput();
  // Closes the test's end of the standard output pipe, as a reader that goes away: the child's
  // next write to it fails (EPIPE, or SIGPIPE unless the child ignores that).
  void closeOutput();
  void signal(int number);

  // Reads standard output until it holds a complete line (returned without its line feed) or
  // the time runs out (nullopt). Reads continue where earlier ones stopped.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // Reads until `bytes` unread bytes of standard output came, the pipe ended or the time ran
  // out; returns (and consumes) what came, at most `bytes`.
  std::string readOutput(std::size_t bytes, std::chrono::milliseconds timeout);

  const std::string& output() const { return stdout_; }  // every stdout byte read so far
  const std::string& errors() const { return stderr_; }  // every stderr byte read so far
  std::string unreadOutput() const { return stdout_.substr(consumed_); }

  // True while the child has not exited (reaps it when it has).
  bool running();
  // Exit code, or 128 + signal number when a signal ended it; nullopt when the child is still
  // running after `timeout`. Keeps collecting output meanwhile.
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // Like waitFor, then drains the pipes; a child still running after `timeout` is killed and
  // -1 returned.
  int wait(std::chrono::milliseconds timeout);
  // For failure messages: the exit status (or that the child still runs after `settle`) and
  // everything it wrote to standard error by then. A sanitizer report ends the child shortly
  // after the failure that a test sees, so a short settle lets the report in.
  std::string describe(std::chrono::milliseconds settle = std::chrono::milliseconds(1000));
  // SIGTERM, then SIGKILL when it is still alive after `grace`. Returns the exit status.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));
  // Closes standard input, reads both pipes to their end and waits for the exit; kills the
  // child and throws std::runtime_error when that takes longer than `timeout`.
  CommandResult finish(std::chrono::milliseconds timeout);

 private:
  // Moves what the pipes hold into the buffers, waiting until `deadline` for something to
  // come; false once both pipes are closed.
  bool pump(std::chrono::steady_clock::time_point deadline);
  void drain(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::string stdout_;
  std::string stderr_;
  std::size_t consumed_ = 0;
};

// Runs a command to its end (standard input empty) with a bound on its run time.
CommandResult runCommand(const std::vector<std::string>& argv,
                         const EnvironmentOverrides& environment,
                         std::chrono::milliseconds timeout);

}  // namespace orvel::test
