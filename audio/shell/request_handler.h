#pragma once

#include <string>

#include "engine.h"

namespace orvel {

// Handles one non-empty request line against the engine, writing the reply or error event
// (if any) through the engine's event sink. Never throws for anything the line holds.
void handleRequest(Engine& engine, const std::string& line, const EventSink& write);

}  // namespace orvel
