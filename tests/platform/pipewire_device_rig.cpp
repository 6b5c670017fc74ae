/*
 * Opens single miniaudio devices through the PipeWire backend's callbacks and measures what passes
 * through them. Once a device starts, its data callback plays a tone or a repeating noise, stores
 * captured samples in a buffer sized beforehand, and publishes its progress through an atomic
 * frame counter. Test threads poll that counter and the notification counts, then copy samples out
 * for the analysis functions at the end. The private server's environment has to be in place
 * before a client connects, since it is set for the whole process.
 */
#include "pipewire_device_rig.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "pipewire_device_backend.h"

namespace orvel::platform::testing {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Has to match the sampleRate given to the device, because tone generation and toneAmplitude()
// both turn frequencies into phase steps with it.
constexpr double kRate = 24000.0;
// Twenty seconds of capture, kept whole so the callbacks never allocate.
constexpr std::size_t kCaptureCapacity = 20 * 24000;

}  // namespace

AudioBackend pipewireBackend() {
  AudioBackend backend;
  backend.backend = ma_backend_custom;
  backend.custom = pipewireDeviceCallbacks();
  return backend;
}

std::unique_ptr<test::PipeWireServer> startPrivatePipeWire(test::ServerKind kind) {
  // PIPEWIRE_RUNTIME_DIR (set by applyEnvironment) comes before XDG_RUNTIME_DIR in the client
  // library; both are taken from the machine so that neither could lead to its daemon.
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("PIPEWIRE_REMOTE");
  auto server = std::make_unique<test::PipeWireServer>(kind);
  // Runs after the unsets above, so that nothing it sets is removed again. The caller owns the
  // server.
  server->applyEnvironment();
  return server;
}

std::vector<test::ServerKind> nativePipeWireKinds() {
  std::vector<test::ServerKind> kinds;
  for (const test::ServerKind kind : test::allServerKinds()) {
    if (test::offersPipeWireProtocol(kind)) kinds.push_back(kind);
  }
  return kinds;
}

ProbeDevice::ProbeDevice(ma_context& context, const std::string& id, bool capture)
    : captured_(capture ? kCaptureCapacity : 0) {
  ma_device_id record{};
  // The record starts zeroed and its last byte is never written, so the identifier stays
  // terminated even when a long one is cut.
  std::strncpy(record.custom.s, id.c_str(), sizeof(record.custom.s) - 1);
  ma_device_config config =
      ma_device_config_init(capture ? ma_device_type_capture : ma_device_type_playback);
  config.sampleRate = 24000;
  config.periodSizeInMilliseconds = 20;
  config.noFixedSizedCallback = MA_TRUE;
  config.dataCallback = audio;
  config.notificationCallback = notification;
  // The callbacks find the probe through this pointer, so the object must stay at its address
  // while the device is open.
  config.pUserData = this;
  config.capture.pDeviceID = &record;
  config.capture.format = ma_format_f32;
  config.capture.channels = 1;
  config.playback.pDeviceID = &record;
  config.playback.format = ma_format_f32;
  config.playback.channels = 1;
  init_ = ma_device_init(&context, &config, &device_);
  open_ = init_ == MA_SUCCESS;
}

ProbeDevice::~ProbeDevice() {
  close();
}

void ProbeDevice::close() {
  // Makes a second close, or one after a failed init, do nothing. init_ is left alone, so ok()
  // still reports how opening went.
  if (!open_) return;
  ma_device_uninit(&device_);
  open_ = false;
}

ma_result ProbeDevice::start() {
  return ma_device_start(&device_);
}

ma_result ProbeDevice::stop() {
  return ma_device_stop(&device_);
}

void ProbeDevice::playNoise() {
  noise();  // made here, not in the callback
  // Nothing clears this flag, so the noise takes precedence over any later playTone().
  noise_.store(true);
}

void ProbeDevice::playTone(double hertz, float amplitude) {
  hertz_.store(hertz);
  amplitude_.store(amplitude);
}

bool ProbeDevice::waitFrames(std::uint64_t more, std::chrono::milliseconds limit) const {
  // Counted from the moment of the call: with 4800 frames already through and 2400 more wanted,
  // the target is 7200.
  const std::uint64_t target = frames_.load() + more;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (frames_.load() < target) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool ProbeDevice::waitNotified(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The counts cover the device's whole life, so a notification that came before the call ends the
  // wait at once.
  while (stopped_.load() + rerouted_.load() == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<float> ProbeDevice::lastCaptured(std::size_t count) const {
  // frames_ keeps counting after the buffer is full, so it is capped at the samples really stored.
  const std::uint64_t end = std::min<std::uint64_t>(frames_.load(), captured_.size());
  const std::uint64_t begin = end > count ? end - count : 0;
  return std::vector<float>(captured_.begin() + static_cast<long>(begin),
                            captured_.begin() + static_cast<long>(end));
}

std::vector<float> ProbeDevice::captured(std::size_t begin, std::size_t count) const {
  const std::uint64_t end = std::min<std::uint64_t>(
      {frames_.load(), captured_.size(), static_cast<std::uint64_t>(begin + count)});
  // Nothing has been stored from `begin` on yet. Otherwise the range is cut short: with 480 frames
  // in, begin 240 and count 480 give 240 samples.
  if (end <= begin) return {};
  return std::vector<float>(captured_.begin() + static_cast<long>(begin),
                            captured_.begin() + static_cast<long>(end));
}

// Real-time: no lock, no allocation, no system call.
void ProbeDevice::audio(ma_device* device, void* output, const void* input, ma_uint32 frames) {
  auto& probe = *static_cast<ProbeDevice*>(device->pUserData);
  probe.callbackThread_.store(pthread_self());
  if (output != nullptr && probe.noise_.load()) {
    auto* samples = static_cast<float*>(output);
    const std::vector<float>& sequence = noise();
    for (ma_uint32 i = 0; i < frames; ++i) {
      samples[i] = sequence[(probe.played_ + i) % kNoisePeriod];
    }
    probe.played_ += frames;
  } else if (output != nullptr) {
    auto* samples = static_cast<float*>(output);
    const double step = kTwoPi * probe.hertz_.load() / kRate;
    const float amplitude = probe.amplitude_.load();
    for (ma_uint32 i = 0; i < frames; ++i) {
      samples[i] = amplitude * static_cast<float>(std::sin(probe.phase_));
      // Carrying the phase across buffers avoids a jump at their edges or when the frequency
      // changes; wrapping it keeps it small.
      probe.phase_ = std::fmod(probe.phase_ + step, kTwoPi);
    }
  }
  const std::uint64_t at = probe.frames_.load();
  if (input != nullptr) {
    const auto* samples = static_cast<const float*>(input);
    for (ma_uint32 i = 0; i < frames && at + i < probe.captured_.size(); ++i) {
      probe.captured_[at + i] = samples[i];
    }
  }
  // Stored after the samples are written, so a reader that loads the counter first finds every
  // sample below it complete. Only this callback writes it, so a separate load and store lose no
  // counts.
  probe.frames_.store(at + frames);
}

void ProbeDevice::notification(const ma_device_notification* notification) {
  auto& probe = *static_cast<ProbeDevice*>(notification->pDevice->pUserData);
  if (notification->type == ma_device_notification_type_stopped) probe.stopped_.fetch_add(1);
  if (notification->type == ma_device_notification_type_rerouted) probe.rerouted_.fetch_add(1);
}

const std::vector<float>& noise() {
  static const std::vector<float> sequence = [] {
    std::vector<float> made(kNoisePeriod);
    std::uint32_t state = 12345;
    float previous = 0.0f;
    for (float& sample : made) {
      state = state * 1664525u + 1013904223u;
      // The top 24 bits fit a float exactly and give a value from -0.5 up to just below 0.5;
      // averaging cannot widen that, and the 0.6 below brings it within 0.3.
      const float white = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
      // Smoothed a little, so that little of it lies near the band edge the graph's
      // resamplers cut.
      previous = 0.5f * previous + 0.5f * white;
      sample = 0.6f * previous;
    }
    return made;
  }();
  return sequence;
}

NoiseAlignment alignNoise(const std::vector<float>& heard) {
  const std::vector<float>& sequence = noise();
  NoiseAlignment best;
  double bestScore = -1.0;
  double heardEnergy = 0.0;
  for (float sample : heard) heardEnergy += double(sample) * sample;
  double noiseEnergy = 0.0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    // Taken at offset 0. When `heard` spans whole periods, each offset covers the same samples and
    // so has this same energy.
    noiseEnergy += double(sequence[i % kNoisePeriod]) * sequence[i % kNoisePeriod];
  }
  for (std::size_t offset = 0; offset < kNoisePeriod; ++offset) {
    double dot = 0.0;
    for (std::size_t i = 0; i < heard.size(); ++i) {
      // Tests whether the sequence starts at `offset`: for offset 100, heard[100] meets
      // sequence[0]. Adding the period first keeps the unsigned index from wrapping below zero.
      dot += double(heard[i]) * sequence[(i + kNoisePeriod - offset) % kNoisePeriod];
    }
    if (dot > bestScore) {
      bestScore = dot;
      best.offset = offset;
    }
  }
  // Silent or empty input has no energy to divide by, and leaves correlation and snrDb at 0.
  if (heardEnergy <= 0.0 || noiseEnergy <= 0.0) return best;
  best.correlation = bestScore / std::sqrt(heardEnergy * noiseEnergy);
  // The least-squares gain. A half-volume copy gives 0.5 here, yet its correlation is still 1.
  const double gain = bestScore / noiseEnergy;
  double residual = 0.0;
  for (std::size_t i = 0; i < heard.size(); ++i) {
    const double left = heard[i] - gain * sequence[(i + kNoisePeriod - best.offset) % kNoisePeriod];
    residual += left * left;
  }
  // A residual of a hundredth of the heard energy gives 20 dB; the floor keeps a perfect copy from
  // dividing by zero.
  best.snrDb = 10.0 * std::log10(heardEnergy / std::max(residual, 1e-30));
  return best;
}

double toneAmplitude(const std::vector<float>& samples, double hertz) {
  if (samples.empty()) return 0.0;
  double sine = 0.0;
  double cosine = 0.0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const double angle = kTwoPi * hertz * static_cast<double>(i) / kRate;
    sine += samples[i] * std::sin(angle);
    cosine += samples[i] * std::cos(angle);
  }
  // Using both sums makes the result independent of the tone's phase. Over whole cycles a matching
  // sine sums to amplitude times half the sample count: 240 samples of 1000 Hz at 0.5 sum to 60,
  // and 2 * 60 / 240 gives 0.5 back.
  return 2.0 * std::sqrt(sine * sine + cosine * cosine) / static_cast<double>(samples.size());
}

}  // namespace orvel::platform::testing
