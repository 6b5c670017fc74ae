/*
 * Takes captured float samples from a ring, converts them to the output rate and channel count and
 * writes them to a file descriptor. The converter and the blocks must be built from the same rate
 * and channel count, because each step reads the input block with the layout the converter was
 * given.
 */
#include "output_pump.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace orvel {

std::unique_ptr<Converter> Converter::create(double rate, std::uint32_t channels) {
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Converter> result(new Converter());
  const ma_data_converter_config config =
      ma_data_converter_config_init(ma_format_f32, ma_format_f32, channels, kOutputChannels,
                                    static_cast<ma_uint32>(std::floor(rate)), kOutputRate);
  if (ma_data_converter_init(&config, nullptr, &result->converter) != MA_SUCCESS) return nullptr;
  return result;
}

Converter::~Converter() {
  ma_data_converter_uninit(&converter, nullptr);
}

std::size_t outputBlockFrames(double rate) {
  const auto whole = static_cast<std::uint64_t>(std::floor(rate));
  // At 44100 Hz this is 98304000 / 44100 = 2229, plus 64, so 2293 frames. The rate must be at
  // least 1, since its whole part is the divisor.
  return static_cast<std::size_t>(kInputBlockFrames * kOutputRate / whole + 64);
}

PumpBlocks::PumpBlocks(double rate, std::uint32_t tapChannels)
    : channels(tapChannels),
      outputFrames(outputBlockFrames(rate)),
      input(kInputBlockFrames * tapChannels, 0.0f),
      output(outputFrames * kOutputChannels, 0.0f) {}

bool writeAll(int fd, const void* data, std::size_t bytes) {
  const char* next = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t written = ::write(fd, next, bytes);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    next += written;
    bytes -= static_cast<std::size_t>(written);
  }
  return true;
}

PumpResult pumpStep(Capture& capture, Converter& converter, PumpBlocks& blocks, int fd) {
  const std::size_t channels = blocks.channels;
  // Samples past the last whole frame (a tap never delivers part frames) end with the step.
  const std::size_t n = capture.ring.pop(blocks.input.data(), blocks.input.size());
  if (n < channels) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return PumpResult::idle;
  }
  const std::size_t frames = n / channels;
  std::size_t done = 0;
  while (done < frames) {
    // Both counts go in as limits and come back as frames consumed and produced, so a full output
    // block only means another pass from done.
    ma_uint64 in = frames - done;
    ma_uint64 out = blocks.outputFrames;
    const ma_result result = ma_data_converter_process_pcm_frames(
        &converter.converter, blocks.input.data() + done * channels, &in, blocks.output.data(),
        &out);
    // Without the second test, a call that neither takes nor gives frames would repeat forever.
    if (result != MA_SUCCESS || (in == 0 && out == 0)) break;
    if (out > 0 &&
        !writeAll(fd, blocks.output.data(), static_cast<std::size_t>(out) * kOutputChannels * 4)) {
      return PumpResult::writeFailed;
    }
    done += static_cast<std::size_t>(in);
  }
  return PumpResult::wrote;
}

}  // namespace orvel
