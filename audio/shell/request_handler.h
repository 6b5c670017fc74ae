#pragma once

#include <string>

#include "engine.h"

namespace orvel {

// Handles one non-empty request line against the engine, writing the reply or error event
// (if any) as a finished line to `writeLine`. Never throws for anything the line holds.
// "play" requests of the parent's usual shape take a fast path (play_request.h); every other
// line, and every one the fast path leaves, is handled by handleRequestReference.
void handleRequest(Engine& engine, const std::string& line, const LineSink& writeLine);

// The general handling of any line, through the JSON library: what the fast path must equal.
void handleRequestReference(Engine& engine, const std::string& line, const LineSink& writeLine);

}  // namespace orvel
