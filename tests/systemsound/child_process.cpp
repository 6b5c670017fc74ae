/*
 * Starts a program with pipes on its standard streams and gathers what it writes until it ends. A
 * reader thread per kept output stream appends to a string under one mutex and signals a shared
 * condition variable, on which the waiting calls test their conditions. Ending goes through
 * finish, which closes the input first, or waitExit, which leaves it open; both reap the process,
 * join the readers and store the status, after which further calls return the stored value. Two
 * helpers split the collected text into lines and the collected bytes into floats.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace orvel::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment, bool keepStdout) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the child from inheriting the parent's pipe ends; only the copies made by
  // adddup2 survive the exec. Otherwise the child would hold the write end of its own input and
  // never see it end.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  for (const auto& e : environment) envText.push_back(e);
  // The pointers are taken only once envText is complete, because its growth moves the strings.
  std::vector<char*> env;
  for (auto& e : envText) env.push_back(e.data());
  env.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  input_ = in[1];
  if (keepStdout) {
    // The descriptor is captured by value, as the array ends with the constructor; drain owns it
    // from here and closes it.
    outReader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
  } else {
    ::close(out[0]);  // the reader of the audio stream goes away at once
  }
  errReader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
}

// A negative status means the child was not reaped yet. It is killed first, since it may not react
// to the end of its input, and finish then joins the readers: destroying a joinable std::thread
// would terminate the test.
ChildProcess::~ChildProcess() {
  if (status_ < 0 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish();
  }
}

void ChildProcess::drain(int fd, std::string& into) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock is held for the append alone, not during the blocking read, so callers can look at
    // the text while the child is silent.
    std::lock_guard<std::mutex> lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
}

void ChildProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  // Marks the input as closed, so that a second call cannot close a descriptor number reused in
  // the meantime.
  input_ = -1;
}

bool ChildProcess::waitForError(const std::function<bool(const std::string&)>& done,
                                int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate runs with the mutex held and must not call error(), output() or outputSize(),
  // which would lock it again.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return done(err_); });
}

bool ChildProcess::waitForOutputBytes(std::size_t bytes, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return out_.size() >= bytes; });
}

std::string ChildProcess::error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

std::string ChildProcess::output() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::size_t ChildProcess::outputSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_.size();
}

int ChildProcess::finish() {
  if (status_ >= 0) return status_;
  closeInput();
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // The readers stop at the end of their pipes, so after the joins the collected text is complete.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  // A child killed by SIGKILL, signal 9, yields 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

int ChildProcess::waitExit(int timeoutMs) {
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int raw = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    // The stored status stays negative on a timeout, so the caller can wait again or call finish.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  closeInput();
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

// Empty lines are kept and a last line without a newline counts: "a\n\nb" gives "a", "" and "b",
// while "a\n" gives only "a".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      result.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < text.size()) result.push_back(text.substr(start));
  return result;
}

std::vector<float> floats(const std::string& bytes) {
  // A stereo frame is 8 bytes: 20 bytes make 2 frames, or 4 floats, and the last 4 bytes are left
  // out.
  std::vector<float> result((bytes.size() / 8) * 2);
  std::memcpy(result.data(), bytes.data(), result.size() * sizeof(float));
  return result;
}

}  // namespace orvel::test
