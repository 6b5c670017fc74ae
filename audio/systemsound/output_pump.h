#pragma once

#include <miniaudio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture.h"

namespace orvel {

constexpr std::uint32_t kOutputRate = 48000;
constexpr std::uint32_t kOutputChannels = 2;
constexpr std::size_t kInputBlockFrames = 2048;

// Converts the tap's float samples to 48000 Hz stereo float. One per capture cycle.
class Converter {
 public:
  // Null when the library refuses the settings.
  static std::unique_ptr<Converter> create(double rate, std::uint32_t channels);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  ma_data_converter converter;

 private:
  Converter() = default;
};

// Output frames that 2048 input frames at this rate become, plus 64 frames of headroom.
std::size_t outputBlockFrames(double rate);

// The pump's scratch: one input block of 2048 tap frames and one output block of
// outputBlockFrames() stereo frames.
struct PumpBlocks {
  PumpBlocks(double rate, std::uint32_t channels);
  std::uint32_t channels;
  std::size_t outputFrames;
  std::vector<float> input;
  std::vector<float> output;
};

enum class PumpResult { idle, wrote, writeFailed };

// Moves at most one input block from the ring through the converter to fd in whole frames.
// Sleeps 2 ms when less than one frame is waiting.
PumpResult pumpStep(Capture& capture, Converter& converter, PumpBlocks& blocks, int fd);

// Writes every byte, continuing after partial writes and EINTR; false on any other error.
bool writeAll(int fd, const void* data, std::size_t bytes);

}  // namespace orvel
