#include "system_audio.h"

#include "driver.h"
#include "linux_platform.h"

namespace orvel {

int runSystemAudio(int rootPid) {
  LinuxPlatform platform;
  return runSystemAudio(platform, rootPid);
}

}  // namespace orvel
