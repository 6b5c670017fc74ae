// No sound server to reach: the command loop cannot start, and the parent gets exactly the
// last-resort line, exit code 1, and its request left unread.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child_process.h"
#include "gtest/gtest.h"

namespace orvel::test {
namespace {

constexpr std::chrono::milliseconds kTimeout{60000};

class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    char pattern[] = "/tmp/orvel-last-resort-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TemporaryDirectory() {
    ::unlink((path_ + "/stdin").c_str());
    ::rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LastResortProcessTest, UnreachableSoundServerGivesOneLineAndLeavesInputUnread) {
  TemporaryDirectory directory;
  // Standard input is a fifo this test also holds open: whatever the child leaves unread can
  // be read back afterwards.
  const std::string fifo = directory.path() + "/stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  const std::string request = "{\"id\":1,\"op\":\"list\"}\n";
  ASSERT_EQ(::write(held, request.data(), request.size()), static_cast<ssize_t>(request.size()));

  ChildOptions options;
  options.argv = {ORVEL_AUDIO_BINARY};
  options.stdinPath = fifo;
  options.environment = {
      {"PULSE_SERVER", "unix:" + directory.path() + "/no-such-socket"},
      {"PULSE_COOKIE", directory.path() + "/no-such-cookie"},
      {"HOME", directory.path()},
      // Matters only in the AddressSanitizer build.
      {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" ORVEL_LEAK_SUPPRESSIONS}};
  ChildProcess process(options);
  EXPECT_EQ(process.wait(kTimeout), 1);
  EXPECT_EQ(process.output(),
            "{\"error\":\"Native audio backend could not start.\",\"type\":\"error\"}\n");
  EXPECT_EQ(process.errors(), "");

  std::string left(request.size() + 1, '\0');
  const ssize_t got = ::read(held, left.data(), left.size());
  ::close(held);
  ASSERT_GE(got, 0);
  left.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(left, request) << "the request stays in the pipe";
}

}  // namespace
}  // namespace orvel::test
