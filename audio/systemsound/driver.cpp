/*
 * Records system sound in cycles, each with its own Capture and converter, and pumps the samples
 * to standard output. A changed format, stalled callbacks or a new process in the excluded tree
 * ends a cycle, and the next one starts afresh. Status lines go to standard error, apart from the
 * audio. A detached thread sets a flag at the end of standard input, which the loop polls in order
 * to finish.
 */
#include "driver.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "audio_processes.h"
#include "capture.h"
#include "diagnostic_log.h"

namespace orvel {
namespace {

// Set once by the stdin watcher when standard input ends; never reset.
std::atomic<bool> closed{false};

// lastCallbackMs starts at 0, so without this grace a new cycle would look stalled before its
// first callback.
constexpr std::int64_t kStallGraceNs = 1500000000;
// A gap of 1501 between truncated milliseconds means that over 1500 ms really passed: 10.9 and
// 1511.0 give 1501 for 1500.1.
constexpr std::int64_t kStallSilenceMs = 1501;
constexpr std::int64_t kExclusionCheckNs = 500000000;
constexpr int kSilentCyclesAllowed = 3;

void watchStandardInput() {
  char byte;
  while (std::cin.get(byte)) {
  }
  closed.exchange(true);
}

void reportFailed(const std::string& detail) {
  report({{"type", "error"}, {"code", "failed"}, {"detail", detail}});
}

bool contains(const std::vector<AudioObject>& sorted, AudioObject object) {
  for (const AudioObject entry : sorted)
    if (entry == object) return true;
  return false;
}

}  // namespace

void report(const nlohmann::json& line) {
  const std::string text = line.dump() + "\n";
  ORVEL_LOG("system-sound", "status %s", line.dump().c_str());
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int driveSystemSound(SystemSoundPlatform& platform, int pid, ConverterFactory makeConverter) {
  if (!platform.processTapsAvailable()) {
    report({{"type", "error"}, {"code", "unsupported"}});
    return 3;
  }
  const int root = pid <= 1 ? static_cast<int>(::getppid()) : pid;
  return capture(platform, root, makeConverter);
}

int capture(SystemSoundPlatform& platform, int root, ConverterFactory makeConverter) {
  // A write to a closed pipe now fails with an error instead of killing the process, so the pump
  // can report writeFailed.
  std::signal(SIGPIPE, SIG_IGN);
  std::thread(watchStandardInput).detach();

  bool ready = false;
  int silentCycles = 0;
  for (;;) {
    if (closed.load()) return 0;

    auto cycle = std::make_unique<Capture>(platform);
    const std::string detail = cycle->open(root);
    if (!detail.empty()) {
      reportFailed(detail);
      return 1;  // the Capture goes on the way out
    }
    std::unique_ptr<Converter> converter = makeConverter(cycle->rate, cycle->channels);
    if (!converter) {
      reportFailed("converter");
      return 1;
    }
    if (!ready) {
      report({{"type", "ready"},
              {"sampleRate", kOutputRate},
              {"channels", kOutputChannels},
              {"sourceRate", cycle->rate}});
      ready = true;
    }

    auto blocks = std::make_unique<PumpBlocks>(cycle->rate, cycle->channels);
    const std::int64_t cycleStart = monotonicNs();
    std::int64_t lastExclusionCheck = cycleStart;
    std::string reason;

    if (!closed.load()) {
      for (;;) {
        if (!reason.empty()) break;
        if (pumpStep(*cycle, *converter, *blocks, STDOUT_FILENO) == PumpResult::writeFailed) {
          return 0;
        }
        const std::int64_t now = monotonicNs();
        if (cycle->formatChanged.load()) {
          reason = "format";
        } else if (now - cycleStart > kStallGraceNs &&
                   now / 1000000 - cycle->lastCallbackMs.load() >= kStallSilenceMs) {
          reason = "stalled";
        } else if (now - lastExclusionCheck > kExclusionCheckNs) {
          lastExclusionCheck = now;
          // Only a process missing from the cycle's exclusions forces a restart; one that has left
          // the tree does not.
          for (const AudioObject object : orvelAudioProcesses(platform, root)) {
            if (!contains(cycle->exclusions, object)) {
              reason = "exclusions";
              break;
            }
          }
        }
        if (closed.load()) break;
      }
    }

    // The converter goes first; the Capture follows at the end of the iteration, before the next
    // cycle opens its own.
    converter.reset();
    if (closed.load()) return 0;

    // Counts cycles in a row without a callback: the first two restart, the third gives up, and a
    // single callback resets the count.
    silentCycles = cycle->callbacks.load() != 0 ? 0 : silentCycles + 1;
    if (silentCycles >= kSilentCyclesAllowed) {
      reportFailed("no-audio-callbacks");
      return 1;
    }
    report({{"type", "restarted"}, {"reason", reason}, {"dropped", cycle->dropped.load()}});
  }
}

}  // namespace orvel
