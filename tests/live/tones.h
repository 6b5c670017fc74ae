// Test signals and the measurements made on what comes back from the microphones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvel::test {

constexpr unsigned kRate = 24000;
constexpr std::size_t kFrame = 480;

// A sine of `hz` with peak `amplitude` (0..1), as 16-bit samples at 24000 Hz.
std::vector<std::int16_t> tone(double hz, double amplitude, std::size_t samples);

// Root mean square relative to full scale (32768).
double rms(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end);
double rms(const std::vector<std::int16_t>& samples);
// The level of a steady tone in [begin, end): the median of the RMS of its 20 ms blocks. A
// hiccup of the server (a lost or repeated quantum, a block or two of silence) moves a few
// blocks and not the median; a wrong gain moves every block and the median with them.
double steadyLevel(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end);

// Frequency of a pure tone from its sign changes (two per period).
double frequency(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end);
// Index of the first 20 ms block (counted from `from`) louder than `level`; samples.size()
// when none is.
std::size_t firstLoudBlock(const std::vector<std::int16_t>& samples, double level,
                           std::size_t from = 0);
// How many 20 ms blocks are louder than `level`.
std::size_t loudBlocks(const std::vector<std::int16_t>& samples, double level);

// A ramp whose every sample tells its position modulo kRampPeriod, even after the engine's
// float round trip (which may move a value by one): position p is sent as
// 4 * (p mod kRampPeriod) - 16384.
constexpr std::uint64_t kRampPeriod = 8192;
std::int16_t rampSample(std::uint64_t position);
// The position (mod kRampPeriod) a received sample stands for.
std::uint64_t rampPosition(std::int16_t received);
// What the process delivers for a 16-bit sample written into a 16-bit pipe source: the sound
// server hands it on as sample / 32768, the engine writes float * 32767 truncated.
std::int16_t delivered(std::int16_t written);

}  // namespace orvel::test
