#include "pulse_platform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio_processes.h"
#include "proc_parent.h"
#include "pulse_connection.h"
#include "stream_processes.h"
#include "tap_mixer.h"

namespace orvel {
namespace {

using Clock = std::chrono::steady_clock;
using platform::closeContext;
using platform::closeStream;
using platform::ended;
using std::chrono::milliseconds;

constexpr milliseconds kConnectTimeout{3000};
constexpr milliseconds kQueryTimeout{2000};
constexpr milliseconds kStartTimeout{3000};
// A server may name no default sink that exists: PulseAudio none while it has no sink, and
// pipewire-pulse "@DEFAULT_SINK@" while its session manager has chosen none, as after the
// default sink was removed. One may come soon (a device plugged in, a choice made), so the
// server is asked again for this long before the open fails; one that cannot be reached
// fails it at once.
constexpr milliseconds kNoDefaultSinkWait{2000};
constexpr milliseconds kNoDefaultSinkPoll{20};
constexpr std::uint32_t kRate = 48000;
// 10 ms of stereo float: the server hands each recording on once per 10 ms.
constexpr std::uint32_t kFragmentBytes = 480 * 8;
// A stream recording that keeps failing while its stream lives is given up after this many
// attempts, so a server that refuses it is not asked again and again.
constexpr int kReopenAttempts = 5;
// A stream's recording placed further than this from the monitor's position by the server's
// timing is placed by its arrival instead.
constexpr std::int64_t kPlausibleOffsetFrames = kRate;
const char* const kClientName = "Orvel computer sound";

const pa_sample_spec kSpec{PA_SAMPLE_FLOAT32LE, kRate, 2};

AudioStatus failure(int error) {
  return error != 0 ? error : PA_ERR_UNKNOWN;
}

// A recording of a sink's monitor, restricted to one playback stream unless `input` is
// PA_INVALID_INDEX: 48 kHz stereo float handed on every 10 ms, ended rather than moved when
// its source goes. Null when libpulse refused it.
pa_stream* openRecording(pa_context* context, const std::string& monitor, std::uint32_t input,
                         pa_stream_notify_cb_t state, pa_stream_request_cb_t read, void* userdata) {
  pa_stream* stream = pa_stream_new(context, kClientName, &kSpec, nullptr);
  if (stream == nullptr) return nullptr;
  if (input != PA_INVALID_INDEX && pa_stream_set_monitor_stream(stream, input) < 0) {
    pa_stream_unref(stream);
    return nullptr;
  }
  pa_stream_set_state_callback(stream, state, userdata);
  pa_stream_set_read_callback(stream, read, userdata);
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = kFragmentBytes;
  const auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                     PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(stream, monitor.c_str(), &attributes, flags) < 0)
    closeStream(stream);
  return stream;
}

std::int32_t streamPid(const pa_proplist* properties) {
  return parseProcessId(pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID));
}

}  // namespace

namespace {

// What a list question collected; written on the loop's thread, read after it answered.
struct StreamList {
  std::vector<std::pair<AudioObject, std::int32_t>> streams;
  int error = 0;
};

struct ServerAnswer {
  std::string defaultSink;
  bool pipewire = false;
};

struct SinkAnswer {
  std::uint32_t index = 0;
  std::string monitor;
  int error = 0;
};

}  // namespace

// One playback stream's recording: its own connection, the recording of the sink's monitor
// restricted to the stream, and the mixer slot its samples go to.
struct PulsePlatform::Tap {
  Device& device;
  std::uint32_t input;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  int slot = -1;
  bool placed = false;
  bool ending = false;    // failed; closed by the device's reaper
  std::int64_t next = 0;  // timeline frame of the next frame it delivers
};

// The aggregate device: the mixer, the connection that follows the server's events, the
// recording of the monitor that clocks the mixer, and the stream recordings.
struct PulsePlatform::Device {
  Device(PulsePlatform& owner, const TapRecord& tap, std::int64_t delayFrames)
      : platform(owner), record(tap), mixer(delayFrames) {}
  ~Device() { stop(); }

  // Stops the mixer first, so that nothing reads the slots while the recordings go.
  void stop();
  void openTap(std::uint32_t input);
  void closeTap(std::uint32_t input);
  void reconsider(std::uint32_t input);
  bool excluded(const pa_sink_input_info& info);

  static void eventsState(pa_context* context, void* userdata);
  static void event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                    void* userdata);
  static void consider(pa_context* context, const pa_sink_input_info* info, int eol,
                       void* userdata);
  static void serverChanged(pa_context* context, const pa_server_info* info, void* userdata);
  static void monitorState(pa_stream* stream, void* userdata);
  static void monitorRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void tapContextState(pa_context* context, void* userdata);
  static void tapStreamState(pa_stream* stream, void* userdata);
  static void tapRead(pa_stream* stream, std::size_t bytes, void* userdata);
  static void tapEnded(Tap& tap);
  static void reap(pa_mainloop_api* api, pa_defer_event* event, void* userdata);
  static void deliver(Tap& tap, const void* data, std::size_t frames);

  PulsePlatform& platform;
  TapRecord record;
  TapMixer mixer;
  IOBlock block = nullptr;
  void* blockContext = nullptr;
  // Set once, on the loop's thread, when the monitor's recording runs or could not.
  bool startDone = false;
  int startError = 0;
  void finishStart(int error) {
    if (startDone) return;
    startDone = true;
    startError = error;
    platform.loop_->signal();
  }
  // Main loop only (its thread, or under its lock).
  pa_context* events = nullptr;
  pa_stream* monitor = nullptr;
  // Closes failed recordings from the main loop's next pass: libpulse objects are not freed
  // from inside their own callbacks.
  pa_defer_event* reaper = nullptr;
  std::map<std::uint32_t, std::unique_ptr<Tap>> taps;
  std::map<std::uint32_t, int> attempts;
  std::vector<float> silence;
};

void PulsePlatform::Device::stop() {
  mixer.stop();
  auto held = platform.loop_->lock();
  for (auto& entry : taps) {
    Tap& tap = *entry.second;
    if (tap.slot >= 0) mixer.release(tap.slot);
    closeStream(tap.stream);
    closeContext(tap.context);
  }
  taps.clear();
  if (reaper != nullptr) {
    platform.loop_->api()->defer_free(reaper);
    reaper = nullptr;
  }
  closeStream(monitor);
  closeContext(events);
}

bool PulsePlatform::Device::excluded(const pa_sink_input_info& info) {
  const AudioObject object = info.index + 1;
  if (std::find(record.excluded.begin(), record.excluded.end(), object) != record.excluded.end())
    return true;
  const std::int32_t pid = streamPid(info.proplist);
  return platform.root_ > 1 && pid > 1 && descendsFrom(platform, pid, platform.root_);
}

void PulsePlatform::Device::openTap(std::uint32_t input) {
  if (++attempts[input] > kReopenAttempts) return;
  auto tap = std::make_unique<Tap>(Tap{*this, input});
  tap->context = pa_context_new(platform.loop_->api(), kClientName);
  if (tap->context == nullptr) return;
  pa_context_set_state_callback(tap->context, &Device::tapContextState, tap.get());
  if (pa_context_connect(tap->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    closeContext(tap->context);
    return;
  }
  taps[input] = std::move(tap);
}

void PulsePlatform::Device::closeTap(std::uint32_t input) {
  const auto found = taps.find(input);
  if (found == taps.end()) return;
  Tap& tap = *found->second;
  if (tap.slot >= 0) mixer.release(tap.slot);
  closeStream(tap.stream);
  closeContext(tap.context);
  taps.erase(found);
}

// Asks the server about a stream again: its recording is opened or closed by what it says.
void PulsePlatform::Device::reconsider(std::uint32_t input) {
  if (events == nullptr || pa_context_get_state(events) != PA_CONTEXT_READY) return;
  pa_operation* operation = pa_context_get_sink_input_info(events, input, &Device::consider, this);
  if (operation != nullptr) pa_operation_unref(operation);
}

void PulsePlatform::Device::eventsState(pa_context* context, void* userdata) {
  auto& device = *static_cast<Device*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (ended(state)) {
    device.finishStart(failure(pa_context_errno(context)));
    return;
  }
  if (state != PA_CONTEXT_READY) return;
  pa_context_set_subscribe_callback(context, &Device::event, &device);
  pa_operation* operation = pa_context_subscribe(
      context,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                          PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
      nullptr, nullptr);
  if (operation != nullptr) pa_operation_unref(operation);

  device.monitor = openRecording(context, device.record.monitor, PA_INVALID_INDEX,
                                 &Device::monitorState, &Device::monitorRead, &device);
  if (device.monitor == nullptr) device.finishStart(failure(pa_context_errno(context)));
}

void PulsePlatform::Device::monitorState(pa_stream* stream, void* userdata) {
  auto& device = *static_cast<Device*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    device.finishStart(0);
    pa_operation* operation =
        pa_context_get_sink_input_info_list(device.events, &Device::consider, &device);
    if (operation != nullptr) pa_operation_unref(operation);
    return;
  }
  if (!ended(state)) return;
  device.finishStart(failure(pa_context_errno(device.events)));
  // With the server alive, the monitor went because its sink did: that ends the cycle. A
  // server that died lets the clock stop instead, which the capture sees as a stall.
  if (pa_context_get_state(device.events) == PA_CONTEXT_READY) device.mixer.deviceChanged();
}

void PulsePlatform::Device::monitorRead(pa_stream* stream, std::size_t, void* userdata) {
  auto& device = *static_cast<Device*>(userdata);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    device.mixer.advanceClock(bytes / 8);
    pa_stream_drop(stream);
  }
}

void PulsePlatform::Device::event(pa_context* context, pa_subscription_event_type_t type,
                                  std::uint32_t index, void* userdata) {
  auto& device = *static_cast<Device*>(userdata);
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      device.closeTap(index);
      device.attempts.erase(index);
    } else {
      device.reconsider(index);
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE && index == device.record.sinkIndex)
      device.mixer.deviceChanged();
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    pa_operation* operation = pa_context_get_server_info(context, &Device::serverChanged, &device);
    if (operation != nullptr) pa_operation_unref(operation);
  }
}

void PulsePlatform::Device::serverChanged(pa_context*, const pa_server_info* info, void* userdata) {
  auto& device = *static_cast<Device*>(userdata);
  // Another default sink: the desktop now plays elsewhere, so this cycle ends and the next
  // records the new one.
  if (info != nullptr && info->default_sink_name != nullptr &&
      device.record.sink != info->default_sink_name) {
    device.mixer.deviceChanged();
  }
}

void PulsePlatform::Device::consider(pa_context*, const pa_sink_input_info* info, int eol,
                                     void* userdata) {
  if (eol != 0 || info == nullptr) return;
  auto& device = *static_cast<Device*>(userdata);
  const bool open = device.taps.count(info->index) != 0;
  if (info->sink != device.record.sinkIndex) {
    device.closeTap(info->index);  // moved to another sink
    return;
  }
  if (!open && !device.excluded(*info)) device.openTap(info->index);
}

void PulsePlatform::Device::tapContextState(pa_context* context, void* userdata) {
  Tap& tap = *static_cast<Tap*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (ended(state)) {
    tapEnded(tap);
    return;
  }
  if (state != PA_CONTEXT_READY) return;
  tap.stream = openRecording(context, tap.device.record.monitor, tap.input, &Device::tapStreamState,
                             &Device::tapRead, &tap);
  if (tap.stream == nullptr) tapEnded(tap);
}

void PulsePlatform::Device::tapStreamState(pa_stream* stream, void* userdata) {
  if (ended(pa_stream_get_state(stream))) tapEnded(*static_cast<Tap*>(userdata));
}

// The recording failed: its stream left (then a removal follows or came first), moved to
// another sink, or the server refused. What the server says about the stream decides whether
// a new recording is opened.
void PulsePlatform::Device::tapEnded(Tap& tap) {
  if (tap.ending) return;
  tap.ending = true;
  Device& device = tap.device;
  if (tap.slot >= 0) device.mixer.release(tap.slot);
  tap.slot = -1;
  if (tap.stream != nullptr) {
    pa_stream_set_state_callback(tap.stream, nullptr, nullptr);
    pa_stream_set_read_callback(tap.stream, nullptr, nullptr);
  }
  pa_context_set_state_callback(tap.context, nullptr, nullptr);
  if (device.reaper != nullptr) device.platform.loop_->api()->defer_enable(device.reaper, 1);
}

void PulsePlatform::Device::reap(pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
  auto& device = *static_cast<Device*>(userdata);
  api->defer_enable(event, 0);
  std::vector<std::uint32_t> ended;
  for (const auto& entry : device.taps)
    if (entry.second->ending) ended.push_back(entry.first);
  for (const std::uint32_t input : ended) {
    device.closeTap(input);
    device.reconsider(input);
  }
}

void PulsePlatform::Device::tapRead(pa_stream* stream, std::size_t, void* userdata) {
  Tap& tap = *static_cast<Tap*>(userdata);
  while (pa_stream_readable_size(stream) > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    const std::size_t frames = bytes / 8;
    if (!tap.placed) {
      // The frame of the monitor that this stream's first frame was heard with: both
      // recordings' positions now, by the server's timing of each.
      Device& device = tap.device;
      const std::int64_t arrival = device.mixer.clock() - static_cast<std::int64_t>(frames);
      pa_usec_t monitorTime = 0, tapTime = 0;
      tap.next = arrival;
      if (pa_stream_get_time(device.monitor, &monitorTime) == 0 &&
          pa_stream_get_time(stream, &tapTime) == 0) {
        const double offset =
            (static_cast<double>(monitorTime) - static_cast<double>(tapTime)) * kRate / 1e6;
        const auto timed = static_cast<std::int64_t>(std::llround(offset));
        if (std::llabs(timed - arrival) < kPlausibleOffsetFrames) tap.next = timed;
      }
      tap.placed = true;
    }
    deliver(tap, data, frames);
    pa_stream_drop(stream);
  }
}

void PulsePlatform::Device::deliver(Tap& tap, const void* data, std::size_t frames) {
  Device& device = tap.device;
  const std::int64_t at = device.mixer.placement(tap.next);
  if (at != tap.next) {
    if (tap.slot >= 0) device.mixer.release(tap.slot);
    tap.slot = -1;
    tap.next = at;
  }
  if (tap.slot < 0) tap.slot = device.mixer.claim(tap.next);
  if (tap.slot >= 0) {
    const float* samples = static_cast<const float*>(data);
    if (samples == nullptr) {  // a hole in the recording: silence
      if (device.silence.size() < frames * 2) device.silence.assign(frames * 2, 0.0f);
      samples = device.silence.data();
    }
    // A full slot means the mixer stopped taking; the rest goes to a fresh slot placed after
    // the frames lost here.
    if (!device.mixer.push(tap.slot, samples, frames)) {
      device.mixer.release(tap.slot);
      tap.slot = -1;
    }
  }
  tap.next += static_cast<std::int64_t>(frames);
}

PulsePlatform::PulsePlatform() : loop_(platform::PulseLoop::start()) {}

PulsePlatform::~PulsePlatform() {
  devices_.clear();
  control_.reset();
  loop_.reset();
}

void PulsePlatform::dropControl() {
  control_.reset();
}

AudioStatus PulsePlatform::ensureConnected() {
  if (!loop_) return PA_ERR_INTERNAL;
  if (control_ && control_->connected()) return 0;
  control_.reset();
  int error = 0;
  control_ = platform::PulseConnection::connect(*loop_, kClientName, Clock::now() + kConnectTimeout,
                                                error);
  return error;
}

// Waits for an operation on the control connection; cancels it when the server does not
// answer in time, so that its callback never runs after the answer's record has gone.
AudioStatus PulsePlatform::waitFor(platform::PulseLoop::Lock& held, pa_operation* operation) {
  return control_->finish(held, operation, Clock::now() + kQueryTimeout);
}

bool PulsePlatform::processTapsAvailable() {
  return ensureConnected() == 0;
}

AudioStatus PulsePlatform::processObjectListSize(std::uint32_t& byteSize) {
  byteSize = 0;
  streams_.clear();
  if (const AudioStatus status = ensureConnected()) return status;
  StreamList list;
  {
    auto held = loop_->lock();
    pa_operation* operation = pa_context_get_sink_input_info_list(
        control_->context(),
        [](pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
          auto* answer = static_cast<StreamList*>(userdata);
          if (eol < 0) answer->error = failure(pa_context_errno(context));
          if (eol == 0 && info != nullptr)
            answer->streams.emplace_back(info->index + 1, streamPid(info->proplist));
        },
        &list);
    if (const AudioStatus status = waitFor(held, operation)) return status;
    if (list.error != 0) return list.error;
  }
  streams_.assign(std::move(list.streams));
  byteSize = streams_.byteSize();
  return 0;
}

AudioStatus PulsePlatform::processObjectList(std::uint32_t& byteSize, AudioObject* ids) {
  streams_.copyIds(byteSize, ids);
  return 0;
}

AudioStatus PulsePlatform::processPid(AudioObject process, std::int32_t& pid) {
  return streams_.pid(process, pid) ? 0 : PA_ERR_NOENTITY;
}

bool PulsePlatform::parentPid(std::int32_t pid, std::int32_t& parent) {
  return procParentPid(pid, parent);
}

std::string PulsePlatform::newUuid() {
  return randomUuid();
}

AudioStatus PulsePlatform::createProcessTap(const TapDescription& description, AudioObject& tap) {
  tap = 0;
  TapRecord record{description.uuid, description.excludedProcesses, {}, 0, {}};
  const auto deadline = Clock::now() + kNoDefaultSinkWait;
  AudioStatus status;
  while ((status = findDefaultSink(record)) == PA_ERR_NOENTITY && Clock::now() < deadline) {
    // Each time on a connection of its own: pipewire-pulse was seen to go on naming no default
    // sink to a connection for all of the wait after the default sink went, while connections
    // made meanwhile were told the one its session manager had chosen within 30 ms.
    dropControl();
    std::this_thread::sleep_for(kNoDefaultSinkPoll);
  }
  if (status != 0) return status;
  tap = nextObject_++;
  taps_[tap] = std::move(record);
  return 0;
}

AudioStatus PulsePlatform::findDefaultSink(TapRecord& record) {
  if (const AudioStatus status = ensureConnected()) return status;
  ServerAnswer server;
  SinkAnswer sink;
  auto held = loop_->lock();
  pa_operation* operation = pa_context_get_server_info(
      control_->context(),
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* answer = static_cast<ServerAnswer*>(userdata);
        if (info != nullptr && info->default_sink_name != nullptr)
          answer->defaultSink = info->default_sink_name;
        if (info != nullptr && info->server_name != nullptr)
          answer->pipewire = std::strstr(info->server_name, "PipeWire") != nullptr;
      },
      &server);
  if (const AudioStatus status = waitFor(held, operation)) return status;
  if (server.defaultSink.empty()) return PA_ERR_NOENTITY;
  pipewire_ = server.pipewire;

  operation = pa_context_get_sink_info_by_name(
      control_->context(), server.defaultSink.c_str(),
      [](pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
        auto* answer = static_cast<SinkAnswer*>(userdata);
        if (eol < 0) answer->error = failure(pa_context_errno(context));
        if (eol == 0 && info != nullptr) {
          answer->index = info->index;
          answer->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
        }
      },
      &sink);
  if (const AudioStatus status = waitFor(held, operation)) return status;
  if (sink.error != 0) return sink.error;
  if (sink.monitor.empty()) return PA_ERR_NOENTITY;
  record.sink = server.defaultSink;
  record.sinkIndex = sink.index;
  record.monitor = sink.monitor;
  return 0;
}

AudioStatus PulsePlatform::tapFormat(AudioObject tap, StreamFormat& format) {
  if (taps_.count(tap) == 0) return PA_ERR_NOENTITY;
  format = StreamFormat{};
  format.sampleRate = kSpec.rate;
  format.formatId = kLinearPcmFormat;
  format.formatFlags = kFormatFlagIsFloat;
  format.channelsPerFrame = kSpec.channels;
  format.bitsPerChannel = 32;
  format.framesPerPacket = 1;
  format.bytesPerFrame = static_cast<std::uint32_t>(pa_frame_size(&kSpec));
  format.bytesPerPacket = format.bytesPerFrame;
  return 0;
}

AudioStatus PulsePlatform::createAggregateDevice(const AggregateDeviceDescription& description,
                                                 AudioObject& device) {
  device = 0;
  for (const auto& entry : taps_) {
    for (const SubTapDescription& sub : description.taps) {
      if (sub.uid != entry.second.uuid) continue;
      device = nextObject_++;
      devices_[device] = std::make_unique<Device>(*this, entry.second, mixDelayFrames());
      return 0;
    }
  }
  return PA_ERR_NOENTITY;
}

AudioStatus PulsePlatform::createIOProc(AudioObject device, IOBlock block, void* context,
                                        IOProcHandle& proc) {
  proc = nullptr;
  const auto found = devices_.find(device);
  if (found == devices_.end()) return PA_ERR_NOENTITY;
  found->second->mixer.attach(block, context);
  proc = found->second.get();
  return 0;
}

AudioStatus PulsePlatform::startDevice(AudioObject device, IOProcHandle proc) {
  const auto found = devices_.find(device);
  if (found == devices_.end() || proc != found->second.get()) return PA_ERR_NOENTITY;
  Device& target = *found->second;
  auto held = loop_->lock();
  pa_mainloop_api* api = loop_->api();
  target.reaper = api->defer_new(api, &Device::reap, &target);
  if (target.reaper == nullptr) return PA_ERR_INTERNAL;
  api->defer_enable(target.reaper, 0);
  target.events = pa_context_new(api, kClientName);
  if (target.events == nullptr) return PA_ERR_INTERNAL;
  pa_context_set_state_callback(target.events, &Device::eventsState, &target);
  if (pa_context_connect(target.events, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    target.finishStart(failure(pa_context_errno(target.events)));
  if (!loop_->waitUntil(held, Clock::now() + kStartTimeout, [&target] { return target.startDone; }))
    return PA_ERR_TIMEOUT;
  if (target.startError != 0) return target.startError;
  held.unlock();
  target.mixer.start();
  return 0;
}

AudioStatus PulsePlatform::stopDevice(AudioObject device, IOProcHandle) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return PA_ERR_NOENTITY;
  found->second->stop();
  return 0;
}

AudioStatus PulsePlatform::destroyIOProc(AudioObject device, IOProcHandle) {
  return devices_.count(device) != 0 ? 0 : PA_ERR_NOENTITY;
}

AudioStatus PulsePlatform::destroyAggregateDevice(AudioObject device) {
  return devices_.erase(device) != 0 ? 0 : PA_ERR_NOENTITY;
}

AudioStatus PulsePlatform::destroyProcessTap(AudioObject tap) {
  return taps_.erase(tap) != 0 ? 0 : PA_ERR_NOENTITY;
}

}  // namespace orvel
