// orvel-audio over the simulated platform, for process-level tests only. The scenario comes
// from the environment variable ORVEL_SIMULATION (see scenario.h); the command line is the
// real one and goes through the same entry point as the shipped program.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "driver.h"
#include "run_modes.h"
#include "scenario.h"

namespace {

orvel::SimulatedPlatform* simulated = nullptr;

// The real converter, unless the scenario makes "converter" fail.
std::unique_ptr<orvel::Converter> makeConverter(double rate, std::uint32_t channels) {
  if (simulated->injected("converter")) return nullptr;
  return orvel::Converter::create(rate, channels);
}

int runSimulatedSystemAudio(int rootPid) {
  return orvel::driveSystemSound(*simulated, rootPid, makeConverter);
}

}  // namespace

int main(int argc, char** argv) {
  orvel::SimulatedPlatform platform;
  simulated = &platform;
  orvel::Scenario scenario;
  try {
    const char* text = std::getenv("ORVEL_SIMULATION");
    scenario = orvel::parseScenario(text ? text : "");
    for (const auto& command : scenario.now) orvel::applyCommand(platform, command);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "simulation: %s\n", error.what());
    return 99;
  }
  int status = 0;
  {
    orvel::ScenarioClock clock(platform, scenario.later);
    status = orvel::runAudioProcess(argc, argv, runSimulatedSystemAudio);
  }
  // A tap, device or IO proc still alive here was leaked by the mode.
  if (platform.liveObjects() != 0) {
    std::fprintf(stderr, "simulation: %d platform objects leaked\n", platform.liveObjects());
    return 98;
  }
  return status;
}
