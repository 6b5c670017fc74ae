#pragma once

#include <nlohmann/json.hpp>

#include "system_sound_platform.h"

namespace orvel {

// The system-sound mode over a platform: the availability gate, then capture() with the
// root pid (the parent process when pid is 1 or less). Returns the exit status: 0 after end
// of standard input or a failed audio write, 1 after a "failed" line, 3 when unsupported.
int runSystemAudio(SystemSoundPlatform& platform, int pid);

// The capture cycle loop proper (SIGPIPE ignored, stdin watcher started). Exit status.
int capture(SystemSoundPlatform& platform, int root);

// One status line on standard error: compact JSON, keys ascending, line feed, flush.
void report(const nlohmann::json& line);

}  // namespace orvel
