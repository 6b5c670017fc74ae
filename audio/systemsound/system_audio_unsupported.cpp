#include <cstdio>

#include "system_audio.h"

namespace orvel {

// Placeholder until the capture path lands: the platform has no process tap.
int runSystemAudio(int) {
  std::fputs("{\"code\":\"unsupported\",\"type\":\"error\"}\n", stderr);
  std::fflush(stderr);
  return 3;
}

}  // namespace orvel
