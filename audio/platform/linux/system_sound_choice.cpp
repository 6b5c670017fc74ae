#include <unistd.h>

#include <utility>

#include "diagnostic_log.h"
#include "driver.h"
#include "pipewire_connection.h"
#include "pipewire_system_sound.h"
#include "pulse_system_sound.h"
#include "server_limits.h"
#include "system_sound_mode.h"

namespace orvel {
namespace {

template <class Platform>
int runOn(Platform& platform, int rootPid) {
  // The same root as the driver's: the platform keeps that tree's new streams out of the mix
  // from their first sample, before the driver's next look at the tree restarts the cycle.
  platform.excludeTreeOf(rootPid <= 1 ? static_cast<int>(::getppid()) : rootPid);
  return driveSystemSound(platform, rootPid);
}

}  // namespace

// PipeWire's own protocol where its daemon answers, as for devices: its graph mixes the
// players itself, over the connection that answered. The PulseAudio protocol otherwise.
int runSystemSoundMode(int rootPid) {
  if (auto connection = platform::PipeWireConnection::connect(
          platform::kPipeWireAnswerLimit, platform::PipeWireSystemSound::kClientName)) {
    ORVEL_LOG("protocol",
              "system sound: PipeWire's own protocol: its daemon answered within %lld ms",
              static_cast<long long>(platform::kPipeWireAnswerLimit.count()));
    platform::PipeWireSystemSound platform(std::move(connection));
    return runOn(platform, rootPid);
  }
  ORVEL_LOG("protocol",
            "system sound: the PulseAudio protocol: no PipeWire daemon answered within %lld ms",
            static_cast<long long>(platform::kPipeWireAnswerLimit.count()));
  platform::PulseSystemSound platform;
  return runOn(platform, rootPid);
}

}  // namespace orvel
