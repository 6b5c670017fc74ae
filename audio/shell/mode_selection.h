#pragma once

namespace orvel {

enum class RunMode { commandLoop, selfTest, systemSound };

struct ModeSelection {
  RunMode mode = RunMode::commandLoop;
  int rootPid = 0;  // the excluded tree's root for the system-sound mode; 0 when not given
};

// Only the first argument picks the mode; anything unrecognised means the command loop.
ModeSelection selectMode(int argc, const char* const* argv);

}  // namespace orvel
