#pragma once

#include <cstdint>
#include <vector>

#include "system_sound_platform.h"

namespace orvel {

// The audio process objects whose process is root or one of its descendants, ascending and
// each once. Any failure excludes less: a failed list query gives the empty list, a process
// whose pid or ancestry cannot be read, or lies deeper than 31 generations, is left out.
// pid is root or descends from it within 31 generations, by the platform's parent lookups.
bool descendsFrom(SystemSoundPlatform& platform, std::int32_t pid, int root);

std::vector<AudioObject> orvelAudioProcesses(SystemSoundPlatform& platform, int root);

}  // namespace orvel
