#pragma once

namespace orvel {

// The system-sound mode over the machine's own platform layer, which defines it beside its
// choice of device backend. Takes the exclusion root pid; returns the exit status.
int runSystemSoundMode(int rootPid);

}  // namespace orvel
