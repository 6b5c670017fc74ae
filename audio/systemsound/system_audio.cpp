#include "system_audio.h"

#include <unistd.h>

#include "driver.h"
#include "pulse_platform.h"

namespace orvel {

int runSystemAudio(int rootPid) {
  PulsePlatform platform;
  // The same root as the driver's: the platform keeps that tree's new streams out of the mix
  // from their first sample, before the driver's next look at the tree restarts the cycle.
  platform.excludeTreeOf(rootPid <= 1 ? static_cast<int>(::getppid()) : rootPid);
  return runSystemAudio(platform, rootPid);
}

}  // namespace orvel
