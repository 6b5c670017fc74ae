#pragma once

#include <nlohmann/json.hpp>

#include "output_pump.h"
#include "system_sound_platform.h"

namespace orvel {

// Makes a cycle's converter; null when the library refuses. Tests put a failing one in.
using ConverterFactory = std::unique_ptr<Converter> (*)(double rate, std::uint32_t channels);

// The system-sound mode over a platform: the availability gate, then capture() with the
// root pid (the parent process when pid is 1 or less). Returns the exit status: 0 after end
// of standard input or a failed audio write, 1 after a "failed" line, 3 when unsupported.
int driveSystemSound(SystemSoundPlatform& platform, int pid,
                     ConverterFactory makeConverter = &Converter::create);

// The capture cycle loop proper (SIGPIPE ignored, stdin watcher started). Exit status.
int capture(SystemSoundPlatform& platform, int root,
            ConverterFactory makeConverter = &Converter::create);

// One status line on standard error: compact JSON, keys ascending, line feed, flush.
void report(const nlohmann::json& line);

}  // namespace orvel
