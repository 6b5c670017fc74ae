// CPU per second of captured audio for the IO block, the ring, the converter and the output
// pump together. One iteration carries one second of tap audio, delivered in 10 ms IO
// invocations and pumped to /dev/null, so the CPU time per iteration is the answer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "capture.h"
#include "output_pump.h"
#include "pulse_system_sound.h"

namespace {

// Setup and the closing of the sink sit outside the state loop, so the measured time holds only
// the IO block calls and the pump steps that empty the ring.
void pumpOneSecond(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto channels = static_cast<std::uint32_t>(state.range(1));
  const bool interleaved = state.range(2) != 0;
  orvel::platform::PulseSystemSound platform;  // never opened: the capture's ids stay 0
  auto capture = std::make_unique<orvel::Capture>(platform);
  capture->rate = rate;
  capture->channels = channels;
  auto converter = orvel::Converter::create(rate, channels);
  orvel::PumpBlocks blocks(rate, channels);
  const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  // Ten milliseconds of frames: 480 at 48000 Hz, 441 at 44100 Hz, so the 100 invocations below add
  // up to exactly one second.
  const auto frames = static_cast<std::uint32_t>(rate / 100);
  std::vector<float> samples(std::size_t(frames) * channels);
  for (std::uint32_t k = 0; k < frames; ++k)
    for (std::uint32_t c = 0; c < channels; ++c)
      samples[k * channels + c] = 0.2f * static_cast<float>(std::sin(6.283185 * 440 * k / rate));
  std::vector<orvel::IOBuffer> buffers;
  if (interleaved) {
    buffers.push_back({channels, frames * channels * 4, samples.data()});
  } else {
    for (std::uint32_t c = 0; c < channels; ++c)
      buffers.push_back({1, frames * 4, samples.data() + std::size_t(c) * frames});
  }
  // The list is made from pointers into `buffers` and `samples`, so neither may grow or go away
  // while the loop runs.
  const orvel::IOBufferList list{static_cast<std::uint32_t>(buffers.size()), buffers.data()};

  for (auto _ : state) {
    for (int invocation = 0; invocation < 100; ++invocation) {
      // Draining after each invocation until less than a whole frame is left keeps audio from
      // piling up in the ring.
      orvel::Capture::ioBlock(capture.get(), &list);
      while (capture->ring.size() >= channels) orvel::pumpStep(*capture, *converter, blocks, sink);
    }
  }
  ::close(sink);
  // Dropped audio or a format change would mean less work than a full second, so the run is
  // reported as an error.
  if (capture->dropped.load() != 0 || capture->formatChanged.load()) state.SkipWithError("lost");
  state.SetLabel("CPU time per second of audio");
}

// The converter alone over the same second, in the pump's 2048-frame input blocks.
void convertOneSecond(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto channels = static_cast<std::uint32_t>(state.range(1));
  auto converter = orvel::Converter::create(rate, channels);
  orvel::PumpBlocks blocks(rate, channels);
  const auto frames = static_cast<std::size_t>(rate);
  for (std::size_t k = 0; k < orvel::kInputBlockFrames; ++k)
    for (std::uint32_t c = 0; c < channels; ++c)
      blocks.input[k * channels + c] =
          0.2f * static_cast<float>(std::sin(6.283185 * 440 * k / rate));
  std::uint64_t produced = 0;
  for (auto _ : state) {
    for (std::size_t done = 0; done < frames; done += orvel::kInputBlockFrames) {
      // The last block is shorter: at 48000 frames, 23 full blocks leave 896. Both counts are set
      // anew each pass because the call overwrites them with the frames it read and wrote.
      ma_uint64 in = std::min(orvel::kInputBlockFrames, frames - done);
      ma_uint64 out = blocks.outputFrames;
      ma_data_converter_process_pcm_frames(&converter->converter, blocks.input.data(), &in,
                                           blocks.output.data(), &out);
      produced += out;
      benchmark::DoNotOptimize(blocks.output.data());
    }
  }
  // The total covers all iterations, so dividing gives the mean frames out per second of input.
  state.counters["outFramesPerSecond"] =
      benchmark::Counter(static_cast<double>(produced) / static_cast<double>(state.iterations()));
  state.SetLabel("CPU time per second of audio");
}

}  // namespace

BENCHMARK(pumpOneSecond)
    ->ArgNames({"rate", "channels", "interleaved"})
    ->Args({48000, 2, 1})
    ->Args({44100, 8, 1})
    ->Args({44100, 8, 0})
    ->Unit(benchmark::kMillisecond);
// The same pairs of rate and channels as above, so the converter's share of the pump's time can be
// read off.
BENCHMARK(convertOneSecond)
    ->ArgNames({"rate", "channels"})
    ->Args({48000, 2})
    ->Args({44100, 8})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
