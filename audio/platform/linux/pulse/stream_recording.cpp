/*
 * Records one playback stream through libpulse and feeds its samples to the mixer. connect()
 * starts the connection, contextState() opens the stream once that is ready, and read() hands each
 * piece to deliver(), after place() has put the first one on the timeline. The timeline position
 * next_ links them: place() sets it and deliver() advances it. Failures end in fail(), which
 * reports once and leaves closing to the destructor.
 */
#include "stream_recording.h"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "pulse_connection.h"

namespace orvel::platform {
namespace {

// 10 ms of stereo float: the server hands each recording on once per 10 ms.
constexpr std::uint32_t kFragmentBytes = 480 * 8;
// A stream's recording placed further than this from the monitor's position by the server's
// timing is placed by its arrival instead.
constexpr std::int64_t kPlausibleOffsetFrames = kRecordingRate;

}  // namespace

// A frame is two 4-byte floats, 8 bytes. kFragmentBytes and the division in read() rely on that.
const pa_sample_spec kRecordingSpec{PA_SAMPLE_FLOAT32LE, kRecordingRate, 2};

pa_stream* openRecording(pa_context* context, const std::string& monitor, std::uint32_t input,
                         pa_stream_notify_cb_t state, pa_stream_request_cb_t read, void* userdata) {
  pa_stream* stream = pa_stream_new(context, kSystemSoundClientName, &kRecordingSpec, nullptr);
  if (stream == nullptr) return nullptr;
  // libpulse accepts the restriction only before the stream is connected.
  if (input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, input) < 0) {
    pa_stream_unref(stream);
    return nullptr;
  }
  pa_stream_set_state_callback(stream, state, userdata);
  pa_stream_set_read_callback(stream, read, userdata);
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = kFragmentBytes;
  // The two timing flags keep a local, interpolated estimate of the stream's time, which place()
  // reads without waiting for the server.
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, monitor.c_str(), &attributes, flags) < 0)
    closeStream(stream);
  return stream;
}

StreamRecording::StreamRecording(PulseLoop& loop, TapMixer& mixer, pa_stream* clock,
                                 std::string monitor, std::uint32_t input,
                                 std::function<void()> ended)
    : loop_(loop),
      mixer_(mixer),
      clock_(clock),
      monitor_(std::move(monitor)),
      input_(input),
      ended_(std::move(ended)) {}

StreamRecording::~StreamRecording() {
  // fail() resets slot_ to -1, so a slot is not released twice; by then another recording could
  // have claimed it.
  if (slot_ >= 0) mixer_.release(slot_);
  closeStream(stream_);
  closeContext(context_);
}

bool StreamRecording::connect() {
  context_ = pa_context_new(loop_.api(), kSystemSoundClientName);
  if (context_ == nullptr) return false;
  pa_context_set_state_callback(context_, &StreamRecording::contextState, this);
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    closeContext(context_);
    return false;
  }
  return true;
}

void StreamRecording::contextState(pa_context* context, void* self) {
  auto& recording = *static_cast<StreamRecording*>(self);
  const pa_context_state_t state = pa_context_get_state(context);
  if (ended(state)) {
    recording.fail();
    return;
  }
  if (state != PA_CONTEXT_READY) return;
  recording.stream_ = openRecording(context, recording.monitor_, recording.input_,
                                    &StreamRecording::streamState, &StreamRecording::read, self);
  if (recording.stream_ == nullptr) recording.fail();
}

void StreamRecording::streamState(pa_stream* stream, void* self) {
  if (ended(pa_stream_get_state(stream))) static_cast<StreamRecording*>(self)->fail();
}

// Runs inside libpulse callbacks, so it only detaches them and frees nothing. stream_ is still
// null when the connection failed before it was ready.
void StreamRecording::fail() {
  if (failed_) return;
  failed_ = true;
  if (slot_ >= 0) mixer_.release(slot_);
  slot_ = -1;
  if (stream_ != nullptr) {
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
  }
  pa_context_set_state_callback(context_, nullptr, nullptr);
  ended_();
}

void StreamRecording::read(pa_stream* stream, std::size_t readable, void* self) {
  auto& recording = *static_cast<StreamRecording*>(self);
  takeRecorded(stream, readable, [&](const void* data, std::size_t bytes) {
    const std::size_t frames = bytes / 8;
    if (!recording.placed_) recording.place(stream, frames);
    recording.deliver(data, frames);
  });
}

// The frame of the monitor that this stream's first frame was heard with: both recordings'
// positions now, by the server's timing of each.
void StreamRecording::place(pa_stream* stream, std::size_t frames) {
  // By arrival, the piece ends where the clock stands now: at clock 96000, 480 frames start at
  // 95520.
  const std::int64_t arrival = mixer_.clock() - static_cast<std::int64_t>(frames);
  pa_usec_t clockTime = 0, streamTime = 0;
  next_ = arrival;
  if (pa_stream_get_time(clock_, &clockTime) == 0 && pa_stream_get_time(stream, &streamTime) == 0) {
    // Converted to double first because pa_usec_t is unsigned and the stream's time may be the
    // larger. With 2000000 and 10000 microseconds the offset is 1.99 s, frame 95520. If either
    // time is unavailable, the arrival stands.
    const double offset =
        (static_cast<double>(clockTime) - static_cast<double>(streamTime)) * kRecordingRate / 1e6;
    const auto timed = static_cast<std::int64_t>(std::llround(offset));
    if (std::llabs(timed - arrival) < kPlausibleOffsetFrames) next_ = timed;
  }
  placed_ = true;
}

// A slot's samples are contiguous from its first frame, so a jump on the timeline needs a new
// slot. With a delay of 1440 and the clock at 96000, a next_ of 94000 moves to 94560.
void StreamRecording::deliver(const void* data, std::size_t frames) {
  const std::int64_t at = mixer_.placement(next_);
  if (at != next_) {
    if (slot_ >= 0) mixer_.release(slot_);
    slot_ = -1;
    next_ = at;
  }
  if (slot_ < 0) slot_ = mixer_.claim(next_);
  if (slot_ >= 0) {
    const float* samples = static_cast<const float*>(data);
    if (samples == nullptr) {  // a hole in the recording: silence
      // The hole is pushed as zeros because the mixer derives positions from the count of samples
      // read; skipping it would shift later sound earlier.
      if (silence_.size() < frames * 2) silence_.assign(frames * 2, 0.0f);
      samples = silence_.data();
    }
    // A full slot means the mixer stopped taking; the rest goes to a fresh slot placed after
    // the frames lost here.
    if (!mixer_.push(slot_, samples, frames)) {
      mixer_.release(slot_);
      slot_ = -1;
    }
  }
  // Advances even when no slot was free or the push failed, so later frames keep their place.
  next_ += static_cast<std::int64_t>(frames);
}

}  // namespace orvel::platform
