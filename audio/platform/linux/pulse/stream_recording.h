// What the PulseAudio-protocol system-sound platform records: the default sink's monitor, as a
// whole (the mixer's clock) or restricted to one playback stream, and the recording of one
// stream, which feeds one slot of the mixer.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pulse_loop.h"
#include "tap_mixer.h"

namespace orvel::platform {

// Every recording is 48000 Hz stereo float, and so is the tap.
inline constexpr std::uint32_t kRecordingRate = 48000;
extern const pa_sample_spec kRecordingSpec;
// The client name of every connection of the system-sound platform.
inline constexpr const char* kSystemSoundClientName = "Orvel computer sound";

// A recording of a sink's monitor, restricted to one playback stream unless `input` is
// PA_INVALID_INDEX: 48 kHz stereo float handed on every 10 ms, ended rather than moved when
// its source goes. Null when libpulse refused it.
pa_stream* openRecording(pa_context* context, const std::string& monitor, std::uint32_t input,
                         pa_stream_notify_cb_t state, pa_stream_request_cb_t read, void* userdata);

// One playback stream's recording: a connection of its own (pipewire-pulse delivers several
// recordings of one connection in bursts), the monitor restricted to the stream, and the mixer
// slot its samples go to, placed on the mixer's timeline by the server's timing of it against
// the whole monitor's recording.
//
// Made, used and destroyed on the loop's thread or under its lock.
class StreamRecording {
 public:
  // `clock`: the recording of the whole monitor, which outlives this one. `ended` is called,
  // on the loop's thread, once the recording failed; its owner then closes it from the loop's
  // next pass, since libpulse objects are not freed from inside their own callbacks.
  StreamRecording(PulseLoop& loop, TapMixer& mixer, pa_stream* clock, std::string monitor,
                  std::uint32_t input, std::function<void()> ended);
  // Releases the slot and closes the stream and its connection without waiting for the server.
  ~StreamRecording();
  StreamRecording(const StreamRecording&) = delete;
  StreamRecording& operator=(const StreamRecording&) = delete;

  // Starts connecting; the recording opens once the connection is ready. False when libpulse
  // refused at once.
  bool connect();
  // True once the recording failed: its stream left, moved to another sink, or the server
  // refused it.
  bool failed() const { return failed_; }

 private:
  static void contextState(pa_context* context, void* self);
  static void streamState(pa_stream* stream, void* self);
  static void read(pa_stream* stream, std::size_t readable, void* self);
  void fail();
  void place(pa_stream* stream, std::size_t frames);
  void deliver(const void* data, std::size_t frames);

  PulseLoop& loop_;
  TapMixer& mixer_;
  pa_stream* const clock_;
  const std::string monitor_;
  const std::uint32_t input_;
  const std::function<void()> ended_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  int slot_ = -1;
  bool placed_ = false;
  bool failed_ = false;
  std::int64_t next_ = 0;  // timeline frame of the next frame it delivers
  std::vector<float> silence_;
};

}  // namespace orvel::platform
