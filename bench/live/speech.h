// Synthesised speech for round-trip measurements, and the recordings that come back as files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel::bench {

// About nine seconds of one English sentence from espeak-ng, converted by sox to 24 kHz mono
// 16-bit and normalised to a -6 dBFS peak (headroom for the resamplers' overshoot). Written
// into `directory` as speech.raw (for pacat) and speech.wav (for pw-play); returned as samples.
std::vector<std::int16_t> synthesiseSpeech(const std::string& directory);

// The samples of a mono 16-bit WAV file (as pw-record writes it); throws std::runtime_error
// when the file is anything else. A data chunk whose size was never filled in runs to the end.
std::vector<std::int16_t> readWav(const std::string& path, unsigned expectedRate);

// The samples of a raw 16-bit file (as parec writes it).
std::vector<std::int16_t> readRaw(const std::string& path);

}  // namespace orvel::bench
