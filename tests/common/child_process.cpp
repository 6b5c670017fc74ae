/*
 * Starts a child program with its standard streams on pipes or files, collects what it writes, and
 * ends it within time limits. The constructor returns only once exec has succeeded or throws with
 * the reason it failed. After that the waiting and reading methods go through pump, which moves
 * bytes from the pipes into two buffers, and through running, which reaps the child and keeps its
 * status. A descriptor of -1 means closed or never opened throughout, and consumed_ marks how much
 * of the collected output was already handed out.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

// Declared by hand because POSIX leaves this declaration to the program.
extern char** environ;

namespace orvel::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Starts from the test's own environment and lays the overrides on top. An override with an empty
// value removes the variable, so a child cannot be given an empty one this way.
std::vector<std::string> mergedEnvironment(const EnvironmentOverrides& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    // Splits at the first equals sign, so A=b=c becomes A with the value b=c.
    if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : overrides) {
    if (value.empty()) {
      merged.erase(key);
    } else {
      merged[key] = value;
    }
  }
  std::vector<std::string> result;
  result.reserve(merged.size());
  for (const auto& [key, value] : merged) result.push_back(key + "=" + value);
  return result;
}

// The result points into the given strings, which must stay alive and unchanged until exec. The
// closing null is how exec finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Folds both kinds of ending into one number, as shells do: exit 3 gives 3, death by SIGKILL (9)
// gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Resetting to -1 makes a second call harmless, which cleanup and the destructor rely on.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int openOrThrow(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Clamped to 0 because poll takes a negative timeout as forever, and capped at 1 << 30 so the
// value fits an int.
int millisecondsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
}

// Only async-signal-safe calls between fork and exec: the test binary may run other threads.
[[noreturn]] void execChild(int in, int out, int err, int report, pid_t parent, char** argv,
                            char** envp) {
  // A test that crashes or is killed must not leave its children (servers) behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, its death signal would never come, so the child
  // leaves by itself.
  if (::getppid() != parent) ::_exit(127);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // The test ignores SIGPIPE for its own writes; the child starts with the default.
  ::signal(SIGPIPE, SIG_DFL);
  ::setpgid(0, 0);
  ::execvpe(argv[0], argv, envp);
  // Saved first, since the following write may overwrite errno.
  const int error = errno;
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const EnvironmentOverrides& environment)
    : ChildProcess([&] {
        ChildOptions options;
        options.argv.push_back(program);
        options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
        options.environment = environment;
        return options;
      }()) {}

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
  // A broken input pipe must show up as a failed write in the test, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // Everything exec needs is built before the fork, because allocating memory afterwards is not
  // async-signal-safe.
  auto argStrings = options.argv;
  auto envStrings = mergedEnvironment(options.environment);
  auto argv = pointers(argStrings);
  auto envp = pointers(envStrings);

  // All start at -1, so cleanup can run after a failure at any step and closes just what was
  // opened.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &report[0], &report[1]})
      closeFd(*fd);
  };
  // Each stream is a pipe (the test's end in [1] for input, [0] for output) or a file in the
  // child's slot.
  auto streamFor = [](const std::string& path, int(&ends)[2], bool input) {
    if (path.empty()) {
      if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    } else {
      // The test's end stays -1 for a file, so write and pump skip that stream. Output is appended
      // to existing content.
      ends[input ? 0 : 1] = openOrThrow(path, input ? O_RDONLY : (O_WRONLY | O_CREAT | O_APPEND));
    }
  };
  try {
    streamFor(options.stdinPath, in, true);
    // A given descriptor wins over stdoutPath. It is duplicated, so the caller keeps its own.
    if (options.stdoutFd >= 0) {
      out[1] = ::fcntl(options.stdoutFd, F_DUPFD_CLOEXEC, 0);
      if (out[1] < 0) throw std::runtime_error("cannot take the given standard output");
    } else {
      streamFor(options.stdoutPath, out, false);
    }
    // The kernel returns the capacity it really set, possibly rounded up, or -1; both a failure
    // and too small a pipe end up here.
    if (options.stdoutPath.empty() && options.stdoutFd < 0 && options.stdoutPipeBytes > 0 &&
        ::fcntl(out[0], F_SETPIPE_SZ, options.stdoutPipeBytes) < options.stdoutPipeBytes) {
      throw std::runtime_error("cannot size the output pipe");
    }
    streamFor(options.stderrPath, err, false);
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  } catch (...) {
    cleanup();
    throw;
  }

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) execChild(in[0], out[1], err[1], report[1], parent, argv.data(), envp.data());
  const int forkError = errno;
  // Taking the test's ends out of the arrays keeps the later cleanup from closing them.
  stdin_ = std::exchange(in[1], -1);
  stdoutFd_ = std::exchange(out[0], -1);
  stderrFd_ = std::exchange(err[0], -1);
  // While the parent held this end open, the read below would never see the end of the pipe.
  closeFd(report[1]);
  if (pid_ < 0) {
    cleanup();
    closeFd(stdin_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(forkError));
  }
  // The report pipe closes on a successful exec and carries errno on a failed one.
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  // Also closes the parent's copies of the child's ends; with those open, the output pipes would
  // never report their end.
  cleanup();
  if (got == static_cast<ssize_t>(sizeof execError)) {
    // Reaps the child that has just left with 127. The members are then closed by hand, as the
    // destructor does not run when the constructor throws.
    waitFor(milliseconds(1000));
    closeFd(stdin_);
    closeFd(stdoutFd_);
    closeFd(stderrFd_);
    pid_ = -1;
    throw std::runtime_error("Cannot run " + commandLine(options.argv) + ": " +
                             std::strerror(execError));
  }
}

// The source is left with no pid and no descriptors, so its destructor neither stops the child nor
// closes its pipes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(other.status_),
      stdin_(std::exchange(other.stdin_, -1)),
      stdoutFd_(std::exchange(other.stdoutFd_, -1)),
      stderrFd_(std::exchange(other.stderrFd_, -1)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      consumed_(other.consumed_) {}

ChildProcess::~ChildProcess() {
  closeFd(stdin_);
  if (pid_ > 0) stop(milliseconds(1000));
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
}

// Once the child has closed its input the write fails, SIGPIPE being ignored, and the remaining
// bytes are dropped without an error.
void ChildProcess::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size() && stdin_ >= 0) {
    const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void ChildProcess::closeInput() {
  closeFd(stdin_);
}

void ChildProcess::closeOutput() {
  closeFd(stdoutFd_);
}

// Asking running first avoids signalling a pid that was already reaped and may belong to another
// process.
void ChildProcess::signal(int number) {
  if (running()) ::kill(pid_, number);
}

// One poll and at most one read per stream. False means that both streams are closed; a timeout
// still returns true, so callers check their own deadline.
bool ChildProcess::pump(Clock::time_point deadline) {
  pollfd fds[2];
  int count = 0;
  if (stdoutFd_ >= 0) fds[count++] = {stdoutFd_, POLLIN, 0};
  if (stderrFd_ >= 0) fds[count++] = {stderrFd_, POLLIN, 0};
  if (count == 0) return false;
  const int ready = ::poll(fds, count, millisecondsUntil(deadline));
  if (ready <= 0) return true;
  for (int i = 0; i < count; ++i) {
    // A hang-up counts too: data may still be waiting, and only a read of 0 shows the real end.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof(buffer));
    const bool isOut = fds[i].fd == stdoutFd_;
    if (n > 0) {
      (isOut ? stdout_ : stderr_).append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      closeFd(isOut ? stdoutFd_ : stderrFd_);
    }
  }
  return true;
}

// With "a\nbc" collected, the first call returns "a" and the next waits; "bc" stays buffered until
// its line feed arrives. Lines already collected are returned even with a timeout of 0.
std::optional<std::string> ChildProcess::readLine(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto newline = stdout_.find('\n', consumed_);
    if (newline != std::string::npos) {
      std::string line = stdout_.substr(consumed_, newline - consumed_);
      consumed_ = newline + 1;
      return line;
    }
    if (stdoutFd_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pump(deadline);
  }
}

// Returns fewer bytes than asked for when the time runs out or the stream ends first.
std::string ChildProcess::readOutput(std::size_t bytes, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (stdout_.size() - consumed_ < bytes && stdoutFd_ >= 0 && Clock::now() < deadline) {
    pump(deadline);
  }
  const std::size_t take = std::min(bytes, stdout_.size() - consumed_);
  std::string data = stdout_.substr(consumed_, take);
  consumed_ += take;
  return data;
}

bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  // A child can be reaped only once, so the status is kept and later calls answer from it.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = decodeStatus(status);
  return !status_;
}

std::optional<int> ChildProcess::waitFor(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    // Keeps the pipes moving so that a child writing a lot can reach its exit.
    if (!pump(std::min(deadline, Clock::now() + milliseconds(5)))) {
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  return status_;
}

void ChildProcess::drain(milliseconds limit) {
  // A grandchild holding the pipes open is not waited for beyond the limit.
  const auto until = Clock::now() + limit;
  while ((stdoutFd_ >= 0 || stderrFd_ >= 0) && Clock::now() < until) pump(until);
}

int ChildProcess::wait(milliseconds timeout) {
  const auto status = waitFor(timeout);
  if (!status) {
    // No grace: SIGTERM is followed at once by SIGKILL if the child has not ended.
    stop(milliseconds(0));
    return -1;
  }
  drain(milliseconds(200));
  return *status;
}

std::string ChildProcess::describe(milliseconds settle) {
  const auto status = waitFor(settle);
  if (status) drain(milliseconds(200));
  std::string text = status ? "exited with status " + std::to_string(*status) : "still running";
  return text + "; stderr: \"" + stderr_ + "\"";
}

int ChildProcess::stop(milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!waitFor(grace)) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be ignored; the bound only guards against a kernel that is stuck.
      waitFor(milliseconds(5000));
    }
  }
  return status_.value_or(-1);
}

// Reads both streams to their end before waiting for the exit, since a child blocked on a full
// pipe would never get there.
CommandResult ChildProcess::finish(milliseconds timeout) {
  closeInput();
  const auto deadline = Clock::now() + timeout;
  while ((stdoutFd_ >= 0 || stderrFd_ >= 0) && Clock::now() < deadline) pump(deadline);
  // A deadline already passed becomes 0, which still checks once whether the child has exited.
  const auto status = waitFor(std::chrono::duration_cast<milliseconds>(
      std::max(deadline - Clock::now(), Clock::duration::zero())));
  if (!status || stdoutFd_ >= 0 || stderrFd_ >= 0) {
    stop(milliseconds(0));
    throw std::runtime_error("Command did not finish within " + std::to_string(timeout.count()) +
                             " ms; output so far: " + stdout_ + stderr_);
  }
  CommandResult result;
  result.exitStatus = *status;
  // Leaves out what readLine or readOutput already returned, while the error text is given whole.
  result.out = stdout_.substr(consumed_);
  result.err = stderr_;
  consumed_ = stdout_.size();
  return result;
}

CommandResult runCommand(const std::vector<std::string>& argv,
                         const EnvironmentOverrides& environment, milliseconds timeout) {
  ChildOptions options;
  options.argv = argv;
  options.environment = environment;
  // The command sees the end of its input at once instead of the test's own standard input.
  options.stdinPath = "/dev/null";
  ChildProcess child(options);
  try {
    return child.finish(timeout);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(commandLine(argv) + ": " + error.what());
  }
}

}  // namespace orvel::test
