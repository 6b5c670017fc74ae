#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pulse_connection.h"
#include "pulse_loop.h"
#include "stream_processes.h"
#include "system_sound_platform.h"

namespace orvel::platform {

// The system-sound platform over a PulseAudio-protocol sound server (PulseAudio itself or
// pipewire-pulse), through libpulse.
//
// What the interface calls a process object is a playback stream (sink input), its pid the
// stream's "application.process.id". A tap records the default sink: one recording of its
// monitor is the clock, and every playback stream on the sink that is not excluded gets a
// recording of its own (the monitor restricted to that stream), opened as the stream appears
// and closed as it goes (StreamRecording). The aggregate device mixes those recordings with a
// TapMixer on its own thread and hands 10 ms blocks to the IO block. Streams are opened as
// 48000 Hz stereo float, which is therefore the tap's format.
//
// All libpulse objects live on one main loop thread (not real-time). Every wait for the server
// is bounded; stopping and destroying never wait for it.
class PulseSystemSound final : public StreamListPlatform {
 public:
  PulseSystemSound();
  ~PulseSystemSound() override;
  PulseSystemSound(const PulseSystemSound&) = delete;
  PulseSystemSound& operator=(const PulseSystemSound&) = delete;

  // Streams of processes in this tree are never recorded, even when they appear after the
  // tap was made and before the capture notices them (root 1 or less: none).
  void excludeTreeOf(int root) { root_ = root; }

  bool processTapsAvailable() override;
  AudioStatus processObjectListSize(std::uint32_t& byteSize) override;
  AudioStatus createProcessTap(const TapDescription& description, AudioObject& tap) override;
  AudioStatus tapFormat(AudioObject tap, StreamFormat& format) override;
  AudioStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                    AudioObject& device) override;
  AudioStatus createIOProc(AudioObject device, IOBlock block, void* context,
                           IOProcHandle& proc) override;
  AudioStatus startDevice(AudioObject device, IOProcHandle proc) override;
  AudioStatus stopDevice(AudioObject device, IOProcHandle proc) override;
  AudioStatus destroyIOProc(AudioObject device, IOProcHandle proc) override;
  AudioStatus destroyAggregateDevice(AudioObject device) override;
  AudioStatus destroyProcessTap(AudioObject tap) override;

  // The recorded sink's frames by which the mixer trails the sink's monitor: pipewire-pulse
  // hands stream recordings on one to three cycles after the monitor, PulseAudio at once.
  std::int64_t mixDelayFrames() const { return pipewire_ ? 4800 : 1440; }

 private:
  class AggregateDevice;

  // A process tap: the default sink it records, as the server named it when the tap was made,
  // and the streams it leaves out.
  struct ProcessTap {
    std::string uuid;
    std::vector<AudioObject> excluded;
    std::string sink;
    std::uint32_t sinkIndex = 0;
    std::string monitor;
  };

  AudioStatus ensureConnected();
  AudioStatus waitFor(PulseLoop::Lock& held, pa_operation* operation);
  // One pass of questions for the server's default sink; PA_ERR_NOENTITY when it names none
  // that exists.
  AudioStatus findDefaultSink(ProcessTap& tap);
  void dropControl();

  // Every libpulse object of the platform lives on this one loop: the control connection here,
  // and each device's connections.
  std::unique_ptr<PulseLoop> loop_;
  std::unique_ptr<PulseConnection> control_;
  bool pipewire_ = false;
  int root_ = 0;
  // Driver thread only.
  std::map<AudioObject, ProcessTap> processTaps_;
  std::map<AudioObject, std::unique_ptr<AggregateDevice>> devices_;
  AudioObject nextObject_ = 1;
};

}  // namespace orvel::platform
