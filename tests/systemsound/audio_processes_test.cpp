// The excluded tree walked over real processes (parents from /proc) with simulated audio
// process objects standing for their audio clients.
#include "audio_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "mode_run.h"
#include "proc_parent.h"
#include "simulated_platform.h"

namespace orvel {
namespace {

using Objects = std::vector<AudioObject>;

using Chain = test::ProcessChain;

TEST(AudioProcesses, RootOfOneOrLessGivesEmptyListWithoutAnyQuery) {
  for (const int root : {0, 1, -1, -4711}) {
    SimulatedPlatform platform;
    platform.addProcess({7, static_cast<std::int32_t>(getpid()), 440, 0.1});
    platform.failCall("process-list-size", -1);  // a query would be visible as a lookup
    EXPECT_EQ(orvelAudioProcesses(platform, root), Objects{}) << root;
    EXPECT_EQ(platform.parentLookups(), 0) << root;
  }
}

TEST(AudioProcesses, TreeMembersAreFoundAndOutsidersAreNot) {
  Chain chain(2);
  ASSERT_EQ(chain.pids.size(), 3u);
  SimulatedPlatform platform;
  // Listed out of order on purpose; the result comes back ascending.
  platform.addProcess({50, chain.pids[2], 440, 0.1});                       // grandchild
  platform.addProcess({9, static_cast<std::int32_t>(getpid()), 440, 0.1});  // outsider
  platform.addProcess({30, chain.pids[0], 440, 0.1});                       // the root itself
  platform.addProcess({12, chain.pids[1], 440, 0.1});                       // child
  platform.addProcess({40, 1, 440, 0.1});                                   // init: pid below 2
  EXPECT_EQ(orvelAudioProcesses(platform, chain.pids[0]), (Objects{12, 30, 50}));
  EXPECT_EQ(orvelAudioProcesses(platform, chain.pids[1]), (Objects{12, 50}));
  EXPECT_EQ(orvelAudioProcesses(platform, chain.pids[2]), (Objects{50}));
}

TEST(AudioProcesses, ReparentedProcessLeavesTheTree) {
  Chain chain(2, 1);  // the child exits, its own child goes to init or a subreaper
  ASSERT_EQ(chain.pids.size(), 3u);
  std::int32_t parent = chain.pids[1];
  for (int i = 0; i < 300 && procParentPid(chain.pids[2], parent) && parent == chain.pids[1]; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(parent, chain.pids[1]);
  SimulatedPlatform platform;
  platform.addProcess({5, chain.pids[2], 440, 0.1});
  platform.addProcess({6, chain.pids[0], 440, 0.1});
  EXPECT_EQ(orvelAudioProcesses(platform, chain.pids[0]), Objects{6});
}

TEST(AudioProcesses, ThirtyOneGenerationsAreInAndThirtyTwoAreOut) {
  Chain chain(33);
  ASSERT_EQ(chain.pids.size(), 34u);
  SimulatedPlatform platform;
  platform.addProcess({31, chain.pids[31], 440, 0.1});
  platform.addProcess({32, chain.pids[32], 440, 0.1});
  platform.addProcess({33, chain.pids[33], 440, 0.1});
  EXPECT_EQ(orvelAudioProcesses(platform, chain.pids[0]), Objects{31});
  // One own pid plus at most 31 ancestors: never more than 32 parent lookups per object.
  SimulatedPlatform deep;
  deep.addProcess({33, chain.pids[33], 440, 0.1});
  EXPECT_EQ(orvelAudioProcesses(deep, chain.pids[0]), Objects{});
  EXPECT_EQ(deep.parentLookups(), 32);
}

TEST(AudioProcesses, FailedQueriesGiveShorterLists) {
  Chain chain(2);
  ASSERT_EQ(chain.pids.size(), 3u);
  const auto platformWithTree = [&] {
    auto platform = std::make_unique<SimulatedPlatform>();
    platform->addProcess({1, chain.pids[0], 440, 0.1});
    platform->addProcess({2, chain.pids[1], 440, 0.1});
    platform->addProcess({3, chain.pids[2], 440, 0.1});
    return platform;
  };
  struct Case {
    const char* name;
    std::function<void(SimulatedPlatform&)> fault;
    Objects expected;
  };
  const std::vector<Case> cases = {
      {"nothing fails", [](SimulatedPlatform&) {}, {1, 2, 3}},
      {"list size fails", [](SimulatedPlatform& p) { p.failCall("process-list-size", -50); }, {}},
      {"list read fails", [](SimulatedPlatform& p) { p.failCall("process-list", 1852797029); }, {}},
      {"second pid query fails",
       [](SimulatedPlatform& p) { p.failCall("process-pid", -1, 1); },
       {1}},
      {"parent of the grandchild unreadable",
       [&](SimulatedPlatform& p) { p.setParent(chain.pids[2], std::nullopt); },
       {1, 2}},
      {"the child's process is gone",
       [&](SimulatedPlatform& p) { p.setParent(chain.pids[1], std::nullopt); },
       {1}},
  };
  for (const Case& c : cases) {
    auto platform = platformWithTree();
    c.fault(*platform);
    EXPECT_EQ(orvelAudioProcesses(*platform, chain.pids[0]), c.expected) << c.name;
  }
}

TEST(AudioProcesses, ProcessThatExitedIsLeftOut) {
  pid_t gone = 0;
  {
    Chain chain(0);
    ASSERT_EQ(chain.pids.size(), 1u);
    gone = chain.pids[0];
  }
  SimulatedPlatform platform;
  platform.addProcess({4, gone, 440, 0.1});
  platform.addProcess({5, static_cast<std::int32_t>(getpid()), 440, 0.1});
  EXPECT_EQ(orvelAudioProcesses(platform, getpid()), Objects{5});
}

TEST(ProcParent, ReadsTheParentOfALiveProcessAndFailsForNone) {
  std::int32_t parent = 0;
  ASSERT_TRUE(procParentPid(getpid(), parent));
  EXPECT_EQ(parent, getppid());
  EXPECT_FALSE(procParentPid(0, parent));
  EXPECT_FALSE(procParentPid(-3, parent));
}

}  // namespace
}  // namespace orvel
