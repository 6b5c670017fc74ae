// The excluded tree walked over real processes (parents from /proc) with simulated audio
// process objects standing for their audio clients.
#include "audio_processes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include "mode_run.h"
#include "proc_parent.h"
#include "simulated_platform.h"

namespace orvel {
namespace {

using Objects = std::vector<AudioObject>;

using Chain = test::ProcessChain;

// Real processes for the walk: a chain 33 generations deep below the test, a short chain
// whose middle process exits so that its child is re-parented, and a pid that is gone.
struct Trees {
  Trees() : deep(33), orphaned(2, 1) {
    {
      Chain vanished(0);
      gone = vanished.pids.at(0);
    }
    // Wait until the orphan's parent is no longer its old one.
    std::int32_t parent = orphaned.pids.at(1);
    for (int i = 0;
         i < 500 && procParentPid(orphaned.pids.at(2), parent) && parent == orphaned.pids[1]; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    reparented = parent != orphaned.pids[1];
  }
  Chain deep;
  Chain orphaned;
  int gone = 0;
  bool reparented = false;
};

TEST(AudioProcesses, WalkTable) {
  const Trees trees;
  ASSERT_EQ(trees.deep.pids.size(), 34u);
  ASSERT_EQ(trees.orphaned.pids.size(), 3u);
  ASSERT_TRUE(trees.reparented);
  const auto& deep = trees.deep.pids;
  const auto& orphaned = trees.orphaned.pids;
  const int self = getpid();
  // Listed out of order on purpose: the result always comes back ascending.
  const std::vector<std::pair<AudioObject, int>> objects = {
      {90, deep[2]},  {10, deep[0]},  {50, deep[1]},     {31, deep[31]},
      {32, deep[32]}, {33, deep[33]}, {70, orphaned[2]}, {71, orphaned[0]},
      {80, self},     {81, 1},        {82, trees.gone},
  };
  struct Case {
    const char* name;
    int root;
    Objects expected;
  };
  const std::vector<Case> cases = {
      {"root 0", 0, {}},
      {"root 1 (init)", 1, {}},
      {"negative root", -1, {}},
      {"most negative root", std::numeric_limits<std::int32_t>::min(), {}},
      // The root itself, its child and grandchild, and the 31st generation; not the 32nd.
      {"deep chain's root", deep[0], {10, 31, 50, 90}},
      {"its child", deep[1], {31, 32, 50, 90}},
      {"its grandchild", deep[2], {31, 32, 33, 90}},
      {"the last of the chain", deep[33], {33}},
      // The re-parented process no longer reaches the root it started under.
      {"orphaned chain's root", orphaned[0], {71}},
      // Nothing descends from a root that is gone; an object still listed under its very pid
      // matches without a lookup. Below any other root, an exited process is left out.
      {"a root that is gone", trees.gone, {82}},
      // The test's tree: the chain's first generations and the test itself; the
      // 32nd generation below the test (deep[31]) is too deep.
      {"the test", self, {10, 50, 71, 80, 90}},
  };
  for (const Case& c : cases) {
    SimulatedPlatform platform;
    for (const auto& [object, pid] : objects) platform.addProcess({object, pid, 440, 0.1});
    EXPECT_EQ(orvelAudioProcesses(platform, c.root), c.expected) << c.name;
    // Each object costs its own pid and at most 31 ancestors: 32 parent lookups at most.
    EXPECT_LE(platform.parentLookups(), 32 * static_cast<int>(objects.size())) << c.name;
    if (c.root <= 1) {
      EXPECT_EQ(platform.processQueries(), 0) << c.name;
      EXPECT_EQ(platform.parentLookups(), 0) << c.name;
    }
  }
}

TEST(AudioProcesses, AChainTooDeepCostsExactly32ParentLookups) {
  const Chain chain(33);
  ASSERT_EQ(chain.pids.size(), 34u);
  SimulatedPlatform platform;
  platform.addProcess({33, chain.pids[33], 440, 0.1});
  EXPECT_EQ(orvelAudioProcesses(platform, chain.pids[0]), Objects{});
  EXPECT_EQ(platform.parentLookups(), 32);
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

TEST(ProcParent, ReadsTheParentOfALiveProcessAndFailsForNone) {
  std::int32_t parent = 0;
  ASSERT_TRUE(procParentPid(getpid(), parent));
  EXPECT_EQ(parent, getppid());
  EXPECT_FALSE(procParentPid(0, parent));
  EXPECT_FALSE(procParentPid(-3, parent));
}

}  // namespace
}  // namespace orvel
