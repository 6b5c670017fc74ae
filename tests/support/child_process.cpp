/*
 * Starts a program with chosen input, output and environment, collects what it prints and makes
 * sure it ends. The constructor forks, and returns only once exec has succeeded or throws with its
 * error. After that, running is the one place that reaps the child; waitFor, stop and finish build
 * on it and on the status it stores. Pipe ends belong to the object and are set to -1 when closed.
 * runCommand wraps the whole sequence for a program that runs to its end.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvel::test {
namespace {

using Clock = std::chrono::steady_clock;

// Overrides win over the inherited environment, and an override with an empty value removes the
// variable.
std::vector<std::string> mergedEnvironment(const EnvironmentOverrides& overrides) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    // Splits at the first equals sign, so "A=b=c" gives the key A with the value "b=c".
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

// The result points into the given strings, which must outlive it and stay unchanged. The closing
// null is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Death by a signal is reported the way shells do it, as 128 plus the number: SIGKILL, signal 9,
// gives 137.
int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Resetting the descriptor makes a second call harmless, so cleanup paths may overlap.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int openOrThrow(const std::string& path, int flags) {
  // Close-on-exec keeps the descriptor out of other children; the copies made by dup2 lose that
  // flag and stay open. The mode matters only when the file is created.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot open " + path + ": " + std::strerror(errno));
  return fd;
}

std::string commandLine(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Only async-signal-safe calls between fork and exec: the test binary may run other threads.
[[noreturn]] void execChild(int in, int out, int err, int report, pid_t parent, char** argv,
                            char** envp) {
  // A test that crashes or is killed must not leave its servers behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before the request above took effect, no death signal would come. A changed
  // parent id reveals that case.
  if (::getppid() != parent) ::_exit(127);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::setpgid(0, 0);
  ::execvpe(argv[0], argv, envp);
  // Reached only when exec failed. The error is saved first because write may change errno.
  const int error = errno;
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  if (options.argv.empty()) throw std::invalid_argument("ChildProcess needs a program");
  // Arguments and environment are fully built before the fork, since allocating memory in the
  // child is not async-signal-safe.
  auto argStrings = options.argv;
  auto envStrings = mergedEnvironment(options.environment);
  auto argv = pointers(argStrings);
  auto envp = pointers(envStrings);

  int in = -1, out = -1, err = -1;
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, report[2] = {-1, -1};
  // Works at any point, because descriptors not yet opened, or already handed over, hold -1.
  auto cleanup = [&] {
    for (int* fd : {&in, &out, &err, &outPipe[0], &outPipe[1], &errPipe[0], &errPipe[1],
                    &report[0], &report[1]})
      closeFd(*fd);
  };
  try {
    in = openOrThrow(options.stdinPath, O_RDONLY);
    // An empty path means the output is captured through a pipe; otherwise it is appended to the
    // named file and there is nothing to read back.
    if (options.stdoutPath.empty()) {
      if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    } else {
      out = openOrThrow(options.stdoutPath, O_WRONLY | O_CREAT | O_APPEND);
    }
    if (options.stderrPath.empty()) {
      if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    } else {
      err = openOrThrow(options.stderrPath, O_WRONLY | O_CREAT | O_APPEND);
    }
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  } catch (...) {
    cleanup();
    throw;
  }

  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    execChild(in, out >= 0 ? out : outPipe[1], err >= 0 ? err : errPipe[1], report[1], parent,
              argv.data(), envp.data());
  }
  // Saved before the close below can overwrite it.
  const int forkError = errno;
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // The read ends now belong to the object, so cleanup must not close them.
  outPipe[0] = errPipe[0] = -1;
  // The parent's own copy of the write end must go, or the read below would never see the pipe
  // close after a successful exec.
  closeFd(report[1]);
  if (pid_ < 0) {
    cleanup();
    closeFd(outFd_);
    closeFd(errFd_);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(forkError));
  }
  // The report pipe closes on a successful exec and carries errno on a failed one.
  int execError = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &execError, sizeof execError);
  } while (got < 0 && errno == EINTR);
  // This also closes the parent's write ends of the output pipes. If they stayed open, readers
  // would not see end of file when the child exits.
  cleanup();
  if (got == static_cast<ssize_t>(sizeof execError)) {
    // Reaps the child, which exits right after its report. The destructor does not run when a
    // constructor throws, so the pipes are closed by hand as well.
    waitFor(std::chrono::milliseconds(1000));
    closeFd(outFd_);
    closeFd(errFd_);
    pid_ = -1;
    throw std::runtime_error("Cannot run " + commandLine(options.argv) + ": " +
                             std::strerror(execError));
  }
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), status_(other.status_), outFd_(other.outFd_), errFd_(other.errFd_) {
  // Leaves the source without a process or descriptors, so its destructor neither stops the child
  // nor closes the pipes.
  other.pid_ = -1;
  other.outFd_ = other.errFd_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) stop();
  closeFd(outFd_);
  closeFd(errFd_);
}

// Also collects the exit status. Once that is stored no further waitpid is made, because a reaped
// process id may be reused.
bool ChildProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) status_ = decodeStatus(status);
  return !status_;
}

// Polls every 5 ms. The state is checked before the deadline, so a timeout of zero still notices a
// child that has already ended.
std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (running()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// Asks with SIGTERM first and uses SIGKILL if the grace period runs out. A child that has already
// ended gets no signal, and its stored status is returned; -1 means there is no process or no
// status.
int ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!waitFor(grace)) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be ignored; the bound only guards against a kernel that is stuck.
      waitFor(std::chrono::milliseconds(5000));
    }
  }
  return status_.value_or(-1);
}

// Returns once the wanted bytes have arrived, or with fewer when the time runs out or the output
// ends.
std::string ChildProcess::readOutput(std::size_t bytes, std::chrono::milliseconds timeout) {
  std::string data;
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  while (outFd_ >= 0 && data.size() < bytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd entry{outFd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // Never takes more than asked for, so later output stays in the pipe for the next call.
    const std::size_t want = std::min(sizeof buffer, bytes - data.size());
    const ssize_t got = ::read(outFd_, buffer, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      closeFd(outFd_);
      break;
    }
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

// Drains both pipes together until they close, then waits for the exit within the same deadline.
// Reading one after the other could hang, as the child blocks once the pipe nobody reads is full.
CommandResult ChildProcess::finish(std::chrono::milliseconds timeout) {
  CommandResult result;
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  while (outFd_ >= 0 || errFd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    // poll skips entries with a negative descriptor, so a closed pipe can keep its place in the
    // array.
    pollfd entries[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    const int ready = ::poll(entries, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without data, which then returns zero and
      // closes the pipe.
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      int& fd = i == 0 ? outFd_ : errFd_;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closeFd(fd);
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      }
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The time left may be negative here; zero still allows one check of the exit status.
  const auto status = waitFor(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    // With no grace, SIGKILL follows SIGTERM at once unless the child is already gone.
    stop(std::chrono::milliseconds(0));
    throw std::runtime_error("Command did not finish within " + std::to_string(timeout.count()) +
                             " ms; output so far: " + result.out + result.err);
  }
  result.exitStatus = *status;
  return result;
}

CommandResult runCommand(const std::vector<std::string>& argv,
                         const EnvironmentOverrides& environment,
                         std::chrono::milliseconds timeout) {
  ChildOptions options;
  options.argv = argv;
  options.environment = environment;
  ChildProcess child(options);
  try {
    return child.finish(timeout);
  } catch (const std::runtime_error& error) {
    // Names the command in the error, which finish itself does not know. The destructor still
    // cleans up the child as the exception leaves.
    throw std::runtime_error(commandLine(argv) + ": " + error.what());
  }
}

}  // namespace orvel::test
