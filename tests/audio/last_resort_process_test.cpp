// The command loop cannot start: the parent gets exactly the last-resort line, exit code 1,
// and its request left unread on standard input.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "child_process.h"
#include "gtest/gtest.h"
#include "pulse_server.h"

namespace orvel::test {
namespace {

constexpr std::chrono::milliseconds kTimeout{60000};
const std::string kRequest = "{\"id\":1,\"op\":\"list\"}\n";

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

struct Outcome {
  int exitStatus = -1;
  std::string out;
  std::string err;
  std::string unread;  // what the child left on its standard input
};

// Runs the child with a request already waiting on a fifo that this test also holds open, so
// that whatever the child leaves unread can be read back afterwards.
Outcome runWithWaitingRequest(ChildOptions options) {
  TemporaryDirectory directory;
  const std::string fifo = directory.path() + "/stdin";
  if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  const int held = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (held < 0) throw std::runtime_error("cannot open the fifo");
  if (::write(held, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) {
    throw std::runtime_error("cannot fill the fifo");
  }
  options.stdinPath = fifo;
  Outcome outcome;
  {
    ChildProcess process(options);
    outcome.exitStatus = process.wait(kTimeout);
    outcome.out = process.output();
    outcome.err = process.errors();
  }
  std::string left(kRequest.size() + 1, '\0');
  const ssize_t got = ::read(held, left.data(), left.size());
  ::close(held);
  left.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  outcome.unread = left;
  return outcome;
}

TEST(LastResortProcessTest, UnreachableSoundServer) {
  TemporaryDirectory nowhere;
  ChildOptions options;
  options.argv = {ORVEL_AUDIO_BINARY};
  options.environment = {
      {"PULSE_SERVER", "unix:" + nowhere.path() + "/no-such-socket"},
      {"PULSE_COOKIE", nowhere.path() + "/no-such-cookie"},
      // Neither protocol finds a server: PipeWire's client library looks here too.
      {"PIPEWIRE_RUNTIME_DIR", nowhere.path()},
      {"PIPEWIRE_REMOTE", nowhere.path() + "/no-such-socket"},
      {"HOME", nowhere.path()}};
  const Outcome outcome = runWithWaitingRequest(options);
  EXPECT_EQ(outcome.exitStatus, 1);
  EXPECT_EQ(outcome.out,
            "{\"error\":\"Native audio backend could not start.\",\"type\":\"error\"}\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.unread, kRequest);
}

// A thread stack limit of several times the machine's memory: under the kernel's usual
// overcommit rule no new thread's default stack can be mapped, so the reader thread is refused
// while the engine (which starts no thread over PulseAudio) still starts. Far larger limits
// would move the process's mappings where ThreadSanitizer does not expect them.
std::string refusingStackLimit() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) throw std::runtime_error("sysinfo failed");
  const unsigned long long memory =
      (static_cast<unsigned long long>(info.totalram) + info.totalswap) * info.mem_unit;
  return std::to_string(std::max(4 * memory, 64ULL << 30));
}

TEST(LastResortProcessTest, ReaderThreadRefused) {
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int policy = 0;
  overcommit >> policy;
  if (policy == 1) GTEST_SKIP() << "this kernel grants any stack mapping, so no thread fails";
  PulseServer server(std::chrono::milliseconds(30000));
  ChildOptions options;
  options.argv = {"prlimit", "--stack=" + refusingStackLimit(), ORVEL_AUDIO_BINARY};
  options.environment = server.environment();
  const Outcome outcome = runWithWaitingRequest(options);
  EXPECT_EQ(outcome.exitStatus, 1);
  const std::string head = "{\"error\":\"thread constructor failed";
  const std::string tail = "\",\"type\":\"error\"}\n";
  EXPECT_EQ(outcome.out.compare(0, head.size(), head), 0) << outcome.out;
  ASSERT_GT(outcome.out.size(), head.size() + tail.size());
  EXPECT_EQ(outcome.out.substr(outcome.out.size() - tail.size()), tail);
  EXPECT_EQ(outcome.out.find('\n'), outcome.out.size() - 1) << "exactly one line";
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.unread, kRequest);
}

}  // namespace
}  // namespace orvel::test
