#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"

namespace orvel::test {

using std::chrono::milliseconds;

// orvel-audio over the simulated platform, playing the scenario of scenario.h, with pipes on
// all three streams.
ChildProcess startSimulated(const std::string& scenario,
                            const std::vector<std::string>& arguments = {"--system-audio"});

// Keeps the pipes of every child moving, so that no child blocks on a full pipe while the test
// looks at another, until done() holds (true), or the time ran out or every child ended
// without it (false). A child that ended is drained to the end of its pipes.
bool pumpUntil(const std::vector<ChildProcess*>& children, const std::function<bool()>& done,
               milliseconds timeout);
bool pumpUntil(ChildProcess& child, const std::function<bool()>& done, milliseconds timeout);
// The same over a group, until `done` holds for each of its children.
bool pumpEach(std::vector<ChildProcess>& children,
              const std::function<bool(const ChildProcess&)>& done, milliseconds timeout);

// How many runs of the mode a test keeps going at once: enough to overlap their waits, few
// enough for a small machine running sanitizer builds.
constexpr std::size_t kParallelRuns = 4;

// Runs `count` cases at most kParallelRuns at a time: starts each run of a batch, pumps the
// batch until `ready` holds for every run (a test failure otherwise), then hands each run
// with its case index to `check`, which ends it.
void runBatched(std::size_t count, const std::function<ChildProcess(std::size_t)>& start,
                const std::function<bool(const ChildProcess&)>& ready,
                const std::function<void(std::size_t, ChildProcess&)>& check, milliseconds timeout);

// Until at least `bytes` of audio came from the child.
bool pumpOutput(ChildProcess& child, std::size_t bytes, milliseconds timeout);
// Until the child wrote at least `count` whole status lines.
bool pumpLines(ChildProcess& child, std::size_t count, milliseconds timeout);
// The child has written at least `count` whole status lines.
bool hasLines(const ChildProcess& child, std::size_t count);

// A chain of real processes (orvel-process-tree), each the child of the one before, alive
// until the object goes; pids[0] is the root. With orphanLevel, the process at that level
// exits once its child started, so the rest of the chain is re-parented.
struct ProcessChain {
  explicit ProcessChain(int depth, int orphanLevel = -1);
  ChildProcess process;
  std::vector<int> pids;
};

// The lines of a text, without their line feeds.
std::vector<std::string> lines(const std::string& text);
// Stereo float frames from raw bytes (whole frames only).
std::vector<float> floats(const std::string& bytes);

}  // namespace orvel::test
