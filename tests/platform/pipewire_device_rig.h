// Devices of the PipeWire backend opened straight on miniaudio, against a private PipeWire
// server reached over its own protocol: what a test of the backend plays, hears and is told.
#pragma once

#include <miniaudio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "audio_backend.h"
#include "pipewire_server.h"

namespace orvel::platform::testing {

// The PipeWire backend as an AudioBackend for createContext().
AudioBackend pipewireBackend();

// Starts a private PipeWire server of `kind` (one that offers PipeWire's own protocol) and
// points this process's client libraries at it, and at nothing of the machine's: the
// variables PipeWire's reads (PIPEWIRE_RUNTIME_DIR, PIPEWIRE_REMOTE) and PULSE_SERVER.
std::unique_ptr<test::PipeWireServer> startPrivatePipeWire(
    test::ServerKind kind = test::ServerKind::PipeWire);
// The kinds of this build's server matrix whose PipeWire daemon clients may reach.
std::vector<test::ServerKind> nativePipeWireKinds();

// One opened device with what it did, kept without locks or allocation in its callbacks.
class ProbeDevice {
 public:
  // Opens `id` (a capture or playback record's identifier) on `context` at 24000 Hz mono
  // float, passing buffers on as they come. ok() tells whether it opened.
  ProbeDevice(ma_context& context, const std::string& id, bool capture);
  ~ProbeDevice();
  ProbeDevice(const ProbeDevice&) = delete;
  ProbeDevice& operator=(const ProbeDevice&) = delete;

  ma_result initResult() const { return init_; }
  bool ok() const { return init_ == MA_SUCCESS; }
  ma_result start();
  ma_result stop();
  // Uninitialises now (the destructor does it otherwise).
  void close();

  // A playback device plays a sine of this frequency at this amplitude (0: silence).
  void playTone(double hertz, float amplitude);
  // A playback device plays noise(), over and over, instead of a tone.
  void playNoise();

  std::uint64_t frames() const { return frames_.load(); }
  int stoppedNotifications() const { return stopped_.load(); }
  int reroutedNotifications() const { return rerouted_.load(); }
  // Waits until `frames` more frames passed through the device, at most `limit`.
  bool waitFrames(std::uint64_t more, std::chrono::milliseconds limit) const;
  // Waits for a stopped or rerouted notification, at most `limit`.
  bool waitNotified(std::chrono::milliseconds limit) const;
  // The last `count` captured samples (fewer when not that many came).
  std::vector<float> lastCaptured(std::size_t count) const;
  // The `count` samples captured from frame `begin` on, counted from the first callback
  // (fewer when not that many came yet).
  std::vector<float> captured(std::size_t begin, std::size_t count) const;

  // The thread the last data callback ran on.
  pthread_t callbackThread() const { return callbackThread_.load(); }

 private:
  static void audio(ma_device* device, void* output, const void* input, ma_uint32 frames);
  static void notification(const ma_device_notification* notification);

  ma_device device_{};
  ma_result init_ = MA_ERROR;
  bool open_ = false;
  std::atomic<bool> noise_{false};
  std::uint64_t played_ = 0;
  std::atomic<double> hertz_{0.0};
  std::atomic<float> amplitude_{0.0f};
  double phase_ = 0.0;
  std::vector<float> captured_;
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<int> stopped_{0};
  std::atomic<int> rerouted_{0};
  std::atomic<pthread_t> callbackThread_{};
};

// A fixed pseudo-random sequence of kNoisePeriod samples, ±0.3 at most.
constexpr std::size_t kNoisePeriod = 2400;
const std::vector<float>& noise();

// Where noise() lies in `heard`: the offset of noise()'s first sample in it (modulo the
// period), and how well the best gain fits (the normalised correlation, 1 for a perfect copy).
struct NoiseAlignment {
  std::size_t offset = 0;
  double correlation = 0.0;
  double snrDb = 0.0;  // the heard signal against what is left of it after the fitted copy
};
NoiseAlignment alignNoise(const std::vector<float>& heard);

// The strength of a `hertz` sine in `samples` (24000 Hz): the amplitude it fits with.
double toneAmplitude(const std::vector<float>& samples, double hertz);

}  // namespace orvel::platform::testing
