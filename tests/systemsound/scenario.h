#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "simulated_platform.h"

namespace orvel {

// A scenario for the simulated platform, one command per line or per ';':
//   unavailable
//   format <rate> <channels> interleaved|planar [bits <n>] [integer]
//   process <object> <pid> <frequency> <amplitude>
//   remove <object>
//   fail <call> <status> [after <successes>]   (calls as in the journal, and "converter")
//   pass <call>
//   trace                                      (journal entries on standard error)
//   period <frames>
//   stall <milliseconds>
//   silent | sound
//   at <milliseconds> <any command above>   (after the first device start)
struct Scenario {
  std::vector<std::string> now;
  std::vector<std::pair<std::int64_t, std::string>> later;
};

Scenario parseScenario(const std::string& text);  // throws std::invalid_argument
void applyCommand(SimulatedPlatform& platform, const std::string& command);  // throws too

// Runs the timed commands on a thread of its own, counting from the first device start.
class ScenarioClock {
 public:
  ScenarioClock(SimulatedPlatform& platform,
                std::vector<std::pair<std::int64_t, std::string>> later);
  ~ScenarioClock();

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace orvel
