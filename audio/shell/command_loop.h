#pragma once

#include "engine.h"

namespace orvel {

// Runs the request loop over the given input descriptor until the input ends (returns 0) or
// the reader gives up on it (returns 1), writing replies and error events as finished lines to
// `writeLine`. Throws when the reader thread cannot be started.
int runCommandLoop(Engine& engine, int inputFd, const LineSink& writeLine);

}  // namespace orvel
