#pragma once

#include <string>

#include "engine.h"

namespace orvel {

// The "play" request as the parent sends it, taken in without building a JSON value: one pass
// over the line reads each sample straight into 16 bits. Only lines of exactly the parent's
// shape that succeed are handled here: an object with the members "op" = "play",
// "generation", "deviceId", "samples" (1 to 24000 integers of -32768..32767) and an optional
// 32-bit "id", in any order, no other member and none twice; strings without escapes or
// control characters, in valid UTF-8; integers in canonical form (no "-0", leading zero,
// fraction or exponent); JSON white space between tokens and nothing else after the object;
// the generation current, the output active and room on its ring. Everything else (another
// command, another shape, a failure of any kind) returns false having written and changed
// nothing, and goes through the general request handling, which has the last word on what a
// line means and what its reply says.
bool handlePlayRequest(Engine& engine, const std::string& line, const LineSink& writeLine);

}  // namespace orvel
