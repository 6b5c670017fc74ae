#pragma once

namespace orvel {

// The system-sound mode over the machine's own platform layer. Returns the exit status.
int runSystemAudio(int rootPid);

}  // namespace orvel
