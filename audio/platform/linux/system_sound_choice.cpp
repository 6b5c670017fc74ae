#include "system_audio.h"

#include <unistd.h>

#include <chrono>

#include "driver.h"
#include "pipewire_connection.h"
#include "pipewire_system_sound.h"
#include "pulse_platform.h"

namespace orvel {
namespace {

// As long as the choice of device backend gives a daemon to answer.
constexpr std::chrono::milliseconds kPipeWireAnswerLimit{1500};

template <class Platform>
int runOn(Platform& platform, int rootPid) {
  // The same root as the driver's: the platform keeps that tree's new streams out of the mix
  // from their first sample, before the driver's next look at the tree restarts the cycle.
  platform.excludeTreeOf(rootPid <= 1 ? static_cast<int>(::getppid()) : rootPid);
  return runSystemAudio(platform, rootPid);
}

}  // namespace

int runSystemAudio(int rootPid) {
  // PipeWire's own protocol where its daemon answers: its graph mixes the players itself.
  if (platform::pipewireDaemonAnswers(kPipeWireAnswerLimit)) {
    platform::PipeWireSystemSound platform;
    return runOn(platform, rootPid);
  }
  PulsePlatform platform;
  return runOn(platform, rootPid);
}

}  // namespace orvel
