/*
 * Builds an engine on virtual devices and gives tests the helpers to drive it. The constructor
 * registers the devices and then creates the engine, whose events collect in the rig; tests start
 * it through a request built from device keys. Clock speed and stalled devices control the pacing,
 * while polling waits in real time.
 */
#include "engine_rig.h"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace orvel::testing {

EngineRig::EngineRig(int microphones, int outputs,
                     AudioBackend::WaitForCallbacks waitForCallbacks) {
  for (int i = 1; i <= microphones; ++i) {
    mics_.push_back(
        &backend.add("Mic " + std::to_string(i), "mic" + std::to_string(i), Direction::capture));
  }
  for (int i = 1; i <= outputs; ++i) {
    outs_.push_back(
        &backend.add("Out " + std::to_string(i), "out" + std::to_string(i), Direction::playback));
  }
  AudioBackend hooked = backend.audioBackend();
  hooked.waitForCallbacks = waitForCallbacks;
  // The event callback captures this rig, so the rig must stay at one address while the engine
  // lives.
  engine = std::make_unique<Engine>(
      hooked, [this](const nlohmann::json& event) { events.push_back(event); });
}

EngineRig::~EngineRig() {
  // The engine gives a device 1.5 s to close; that is real time again here.
  clock.run(1.0);
  engine.reset();
  // A close the engine gave up on still runs inside the backend; it must end before the
  // backend goes.
  eventually([this] { return backend.openDevices() == 0; });
}

// Devices are numbered from 1, so a count of 2 gives the keys of microphones 1 and 2, in that
// order.
std::vector<std::string> EngineRig::micKeys(int count) {
  std::vector<std::string> keys;
  for (int i = 1; i <= count; ++i) keys.push_back(mic(i).key());
  return keys;
}

std::vector<std::string> EngineRig::outKeys(int count) {
  std::vector<std::string> keys;
  for (int i = 1; i <= count; ++i) keys.push_back(out(i).key());
  return keys;
}

// If the start throws, the last line is skipped and the clock keeps the given speed.
void EngineRig::startWith(int microphones, int outputs, double speed) {
  clock.run(speed);
  engine->start(startRequest(micKeys(microphones), outKeys(outputs), "g1"));
  clock.run(1.0);
}

void EngineRig::quiesce() {
  for (VirtualDevice* device : mics_) device->stall(true);
  for (VirtualDevice* device : outs_) device->stall(true);
  clock.freeze();
}

// Asks each device and also the backend's own count, whereas idle() looks only at the engine's
// state.
bool EngineRig::allClosed() const {
  for (const VirtualDevice* device : mics_) {
    if (!device->closed()) return false;
  }
  for (const VirtualDevice* device : outs_) {
    if (!device->closed()) return false;
  }
  return backend.openDevices() == 0;
}

bool EngineRig::idle() const {
  return engine->generation.empty() && engine->inputs.empty() && engine->outputs.empty();
}

nlohmann::json startRequest(const std::vector<std::string>& inputs,
                            const std::vector<std::string>& outputs,
                            const std::string& generation) {
  return {{"inputs", inputs}, {"outputs", outputs}, {"generation", generation}};
}

// An empty result means nothing was thrown; exceptions not derived from std::exception pass
// through.
std::string failure(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// Polls for at least ten seconds (2000 sleeps of 5 ms), then checks once more after the last
// sleep.
bool eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace orvel::testing
