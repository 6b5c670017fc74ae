#pragma once

namespace orvel {

// The system-sound mode's entry: takes the exclusion root pid, returns the exit status.
using SystemAudioEntry = int (*)(int rootPid);

// The whole of orvel-audio: picks the run mode from the command line, runs it and
// returns the process exit code. The system-sound mode is passed in so that a test
// build can run it over a simulated platform.
int runAudioProcess(int argc, const char* const* argv, SystemAudioEntry systemAudio);

}  // namespace orvel
