// The GLib/GIO platform itself, where no process test can aim: the moment an armed agent
// tears its platform down after answering.
#include "gio_platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

namespace orvel::signin {
namespace {

// SIGTERM after the answer must not end the agent with SIGTERM's default action: an armed
// platform torn down while SIGTERMs keep coming leaves the process to exit on its own.
void tearDownArmedPlatformsUnderSigterms() {
  std::atomic<bool> stop{false};
  std::thread sender;
  for (int round = 0; round < 200; ++round) {
    auto platform = std::make_unique<GioPlatform>();
    platform->onTermination([] {});
    if (!sender.joinable()) {
      sender = std::thread([&] {
        while (!stop) kill(getpid(), SIGTERM);
      });
    }
    platform.reset();
  }
  stop = true;
  sender.join();
  std::exit(0);
}

TEST(GioPlatformTermination, SigtermsWhileAnArmedPlatformGoesNeverKillTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(tearDownArmedPlatformsUnderSigterms(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvel::signin
