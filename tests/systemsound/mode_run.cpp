/*
 * Launches the simulated program and keeps its pipes moving while a test waits for output. The
 * other waiting helpers, for one child, a group, an amount of audio or a number of lines, differ
 * only in the condition they hand to one polling loop. Batched runs build on the group form, and
 * the text and float parsers turn the collected output into values that tests can compare.
 */
#include "mode_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace orvel::test {

ChildProcess startSimulated(const std::string& scenario,
                            const std::vector<std::string>& arguments) {
  ChildOptions options;
  options.argv.push_back(ORVEL_AUDIO_SIMULATED);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment["ORVEL_SIMULATION"] = scenario;
  return ChildProcess(options);
}

bool pumpUntil(const std::vector<ChildProcess*>& children, const std::function<bool()>& done,
               milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Asked before the deadline, so a condition that already holds succeeds even with a zero
    // timeout.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    bool anyRunning = false;
    for (ChildProcess* child : children) {
      if (child->running()) {
        anyRunning = true;
        child->waitFor(milliseconds(1));
      } else {
        child->wait(milliseconds(0));  // ended: only drains what its pipes still hold
      }
    }
    // Children found ended were drained in this pass, so their last bytes may have just met the
    // condition; it is asked once more. An empty list also ends here.
    if (!anyRunning) return done();
  }
}

bool pumpUntil(ChildProcess& child, const std::function<bool()>& done, milliseconds timeout) {
  return pumpUntil(std::vector<ChildProcess*>{&child}, done, timeout);
}

bool pumpEach(std::vector<ChildProcess>& children,
              const std::function<bool(const ChildProcess&)>& done, milliseconds timeout) {
  // These pointers go into the vector's own storage, so it must not grow or shrink while the pump
  // runs.
  std::vector<ChildProcess*> all;
  for (ChildProcess& child : children) all.push_back(&child);
  return pumpUntil(
      all,
      [&] {
        for (const ChildProcess& child : children)
          if (!done(child)) return false;
        return true;
      },
      timeout);
}

void runBatched(std::size_t count, const std::function<ChildProcess(std::size_t)>& start,
                const std::function<bool(const ChildProcess&)>& ready,
                const std::function<void(std::size_t, ChildProcess&)>& check,
                milliseconds timeout) {
  // Nine cases run as 0 to 3, 4 to 7, then 8 alone.
  for (std::size_t first = 0; first < count; first += kParallelRuns) {
    const std::size_t end = std::min(count, first + kParallelRuns);
    std::vector<ChildProcess> runs;
    for (std::size_t i = first; i < end; ++i) runs.push_back(start(i));
    // A timeout is recorded without leaving the function, so check still gets each run of the
    // batch.
    EXPECT_TRUE(pumpEach(runs, ready, timeout)) << "cases " << first << " to " << end - 1;
    for (std::size_t i = first; i < end; ++i) check(i, runs[i - first]);
  }
}

bool pumpOutput(ChildProcess& child, std::size_t bytes, milliseconds timeout) {
  return pumpUntil(
      child, [&] { return child.output().size() >= bytes; }, timeout);
}

bool hasLines(const ChildProcess& child, std::size_t count) {
  const std::string& text = child.errors();
  // lines() also counts an unfinished tail, so the final line feed is required for the count to
  // mean whole lines.
  return !text.empty() && text.back() == '\n' && lines(text).size() >= count;
}

bool pumpLines(ChildProcess& child, std::size_t count, milliseconds timeout) {
  return pumpUntil(
      child, [&] { return hasLines(child, count); }, timeout);
}

namespace {

std::vector<std::string> chainArguments(int depth, int orphanLevel) {
  std::vector<std::string> arguments{std::to_string(depth)};
  if (orphanLevel >= 0) arguments.insert(arguments.end(), {"orphan", std::to_string(orphanLevel)});
  return arguments;
}

}  // namespace

ProcessChain::ProcessChain(int depth, int orphanLevel)
    : process(ORVEL_PROCESS_TREE, chainArguments(depth, orphanLevel)) {
  // A depth of 2 means three pids, root included. A missing line ends the loop and leaves pids
  // short, so callers check its size before indexing.
  for (int i = 0; i <= depth; ++i) {
    const auto line = process.readLine(milliseconds(10000));
    if (!line) break;
    pids.push_back(std::stoi(*line));
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      result.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // "a\nb" gives two lines, "a\n" only one.
  if (start < text.size()) result.push_back(text.substr(start));
  return result;
}

std::vector<float> floats(const std::string& bytes) {
  // A frame is two 4-byte floats: 20 bytes give 4 floats, and the last 4 bytes are dropped.
  std::vector<float> result((bytes.size() / 8) * 2);
  std::memcpy(result.data(), bytes.data(), result.size() * sizeof(float));
  return result;
}

}  // namespace orvel::test
