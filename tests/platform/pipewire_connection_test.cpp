/*
 * Checks a client connection against a private PipeWire daemon that is healthy, absent, frozen or
 * killed. Each test starts its own daemon in SetUp(), connects with a time limit and then disturbs
 * the daemon by signal, kill or environment. Round trips, waits and listener changes are made
 * under a PipeWireConnection::Lock, while the listeners report back through atomics. Upper bounds
 * on elapsed time show that a silent daemon cannot hold the caller.
 */
#include "pipewire_connection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "pipewire_server.h"

namespace orvel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The private server's environment reaches the client library through the variables it
// reads itself (PIPEWIRE_RUNTIME_DIR); the machine's own runtime folder is taken away, so
// that nothing here can reach a daemon of the machine's.
class PipeWireConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("PIPEWIRE_REMOTE");
    server_ = std::make_unique<test::PipeWireServer>(test::ServerKind::PipeWire);
    // Comes after the variables are cleared, because the server's environment sets PIPEWIRE_REMOTE
    // again; in the other order the socket's path would be lost.
    server_->applyEnvironment();
  }
  void TearDown() override {
    // A test that fails while the daemon is stopped returns early, so the daemon is continued here
    // before it is destroyed. The pointer is null if starting the server threw.
    if (server_) server_->signal(SIGCONT);
  }

  std::unique_ptr<test::PipeWireServer> server_;
};

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

TEST_F(PipeWireConnectionTest, ConnectsAndRoundTripsWithTheDaemonOfItsRuntimeFolder) {
  auto connection = PipeWireConnection::connect(milliseconds(2000));
  ASSERT_NE(connection, nullptr);
  PipeWireConnection::Lock held(*connection);
  EXPECT_TRUE(connection->roundTrip(held, milliseconds(2000)));
  EXPECT_FALSE(connection->broken());
}

TEST_F(PipeWireConnectionTest, FindsNoDaemonInAnEmptyRuntimeFolder) {
  const std::string empty = server_->directory() + "/empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  ::setenv("PIPEWIRE_RUNTIME_DIR", empty.c_str(), 1);
  // The server's environment names its socket by its whole path too.
  ::unsetenv("PIPEWIRE_REMOTE");
  const auto start = Clock::now();
  EXPECT_EQ(PipeWireConnection::connect(milliseconds(2000)), nullptr);
  // Nothing listens: the library says so at once instead of waiting out the limit.
  EXPECT_LT(since(start), milliseconds(1500));
}

TEST_F(PipeWireConnectionTest, AFrozenDaemonBoundsEveryWait) {
  auto connection = PipeWireConnection::connect(milliseconds(2000));
  ASSERT_NE(connection, nullptr);
  server_->signal(SIGSTOP);
  auto start = Clock::now();
  EXPECT_EQ(PipeWireConnection::connect(milliseconds(300)), nullptr);
  // A stopped daemon's socket still takes the connection but nobody answers, so the whole limit
  // passes, unlike in the empty folder, where the failure is immediate.
  EXPECT_GE(since(start), milliseconds(300));
  EXPECT_LT(since(start), milliseconds(2000));
  start = Clock::now();
  {
    PipeWireConnection::Lock held(*connection);
    EXPECT_FALSE(connection->roundTrip(held, milliseconds(300)));
    // The predicate never holds, so only the limit can end this wait.
    EXPECT_FALSE(connection->waitUntil(held, milliseconds(100), [] { return false; }));
  }
  // The two limits add up to 400 ms; the rest is slack.
  EXPECT_LT(since(start), milliseconds(2000));
  start = Clock::now();
  // The lock went with the block above, before the connection it refers to is destroyed. Closing
  // must not wait for an answer from the frozen daemon.
  connection.reset();
  EXPECT_LT(since(start), milliseconds(1000));
  server_->signal(SIGCONT);
  EXPECT_NE(PipeWireConnection::connect(milliseconds(2000)), nullptr);
}

TEST_F(PipeWireConnectionTest, AKilledDaemonBreaksTheConnectionAndTellsItsListeners) {
  auto connection = PipeWireConnection::connect(milliseconds(2000));
  ASSERT_NE(connection, nullptr);
  // Atomic because the listener writes them on the loop's thread and the test reads them on its
  // own.
  std::atomic<int> breaks{0};
  std::atomic<int> error{0};
  std::atomic<bool> onLoopThread{false};
  {
    PipeWireConnection::Lock held(*connection);
    connection->addBreakListener([&](int res) {
      onLoopThread.store(pw_thread_loop_in_thread(connection->threadLoop()));
      error.store(res);
      // Counted last, so that a wait that sees the count finds the error and the thread flag
      // already stored.
      breaks.fetch_add(1);
    });
  }
  server_->kill();
  {
    PipeWireConnection::Lock held(*connection);
    EXPECT_TRUE(connection->waitUntil(held, milliseconds(3000), [&] { return breaks > 0; }));
    EXPECT_TRUE(connection->broken());
    EXPECT_FALSE(connection->roundTrip(held, milliseconds(300)));
  }
  // Still one after the failed round trip: using a broken connection does not tell the listeners
  // again.
  EXPECT_EQ(breaks.load(), 1);
  EXPECT_LT(error.load(), 0);
  EXPECT_EQ(connection->brokenError(), error.load());
  EXPECT_TRUE(onLoopThread.load());
  connection.reset();

  // The next connection reaches the daemon that took the old one's place.
  server_->restart();
  EXPECT_NE(PipeWireConnection::connect(milliseconds(2000)), nullptr);
}

TEST_F(PipeWireConnectionTest, ARemovedListenerIsNotTold) {
  auto connection = PipeWireConnection::connect(milliseconds(2000));
  ASSERT_NE(connection, nullptr);
  std::atomic<int> kept{0};
  std::atomic<int> removed{0};
  {
    PipeWireConnection::Lock held(*connection);
    const auto token = connection->addBreakListener([&](int) { removed.fetch_add(1); });
    // This listener stays and shows that the loss of the daemon was noticed; without it, a count
    // of zero for the removed one would prove nothing.
    connection->addErrorListener([&](std::uint32_t id, int, int) {
      if (id == PW_ID_CORE) kept.fetch_add(1);
    });
    // Removed before the kill, so the break cannot come while it is still registered.
    connection->removeListener(token);
  }
  server_->kill();
  PipeWireConnection::Lock held(*connection);
  EXPECT_TRUE(connection->waitUntil(held, milliseconds(3000), [&] { return kept > 0; }));
  EXPECT_EQ(removed.load(), 0);
}

}  // namespace
}  // namespace orvel::platform
