#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine.h"
#include "test_clock.h"
#include "virtual_backend.h"

namespace orvel::testing {

// An Engine over virtual devices with a test clock and a recorder of its events. Members are
// declared so that the engine goes first, then the devices, then the clock.
struct EngineRig {
  TestClock clock;
  VirtualBackend backend;
  std::vector<nlohmann::json> events;
  std::unique_ptr<Engine> engine;

  // Declares microphones "mic1".."micN" and outputs "out1".."outN" (names "Mic N"/"Out N")
  // and constructs the engine; with `waitForCallbacks` as its backend's hook, when given.
  EngineRig(int microphones, int outputs,
            AudioBackend::WaitForCallbacks waitForCallbacks = nullptr);
  ~EngineRig();

  VirtualDevice& mic(int number) { return *mics_.at(static_cast<std::size_t>(number - 1)); }
  VirtualDevice& out(int number) { return *outs_.at(static_cast<std::size_t>(number - 1)); }
  std::vector<std::string> micKeys(int count);
  std::vector<std::string> outKeys(int count);

  // Starts the first `microphones` and `outputs` devices with generation "g1", the clock
  // running `speed` times real time during the readiness wait.
  void startWith(int microphones, int outputs, double speed = 4.0);

  // Quiets every device and freezes the clock, so that a test sets rings, callback times and
  // the frame clock by hand and the next tick sees exactly that.
  void quiesce();

  // True when every declared device was closed as often as it was opened.
  bool allClosed() const;
  bool idle() const;

 private:
  std::vector<VirtualDevice*> mics_;
  std::vector<VirtualDevice*> outs_;
};

nlohmann::json startRequest(const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs, const std::string& generation);

// The message of the error `action` raises, or "" when it raises none.
std::string failure(const std::function<void()>& action);

// Polls `condition` until it holds, for at most ten seconds; returns its last answer.
bool eventually(const std::function<bool()>& condition);

}  // namespace orvel::testing
