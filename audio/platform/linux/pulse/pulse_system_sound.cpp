#include "pulse_system_sound.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "audio_processes.h"
#include "diagnostic_log.h"
#include "process_id.h"
#include "pulse_connection.h"
#include "pulse_stream_attributes.h"
#include "server_limits.h"
#include "stream_processes.h"
#include "stream_recording.h"
#include "tap_mixer.h"

namespace orvel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A stream recording that keeps failing while its stream lives is given up after this many
// attempts, so a server that refuses it is not asked again and again.
constexpr int kReopenAttempts = 5;
// How often a server that names no default sink is asked again while a tap waits for one.
constexpr milliseconds kNoDefaultSinkPoll{20};

AudioStatus failure(int error) {
  ORVEL_LOG("pulse", "system sound: %s", pa_strerror(error != 0 ? error : PA_ERR_UNKNOWN));
  return error != 0 ? error : PA_ERR_UNKNOWN;
}

std::int32_t streamPid(const pa_proplist* properties) {
  return parseProcessId(pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID));
}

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

// The aggregate device: the mixer, the connection that follows the server's events, the
// recording of the monitor that clocks the mixer, and the stream recordings.
class PulseSystemSound::AggregateDevice {
 public:
  AggregateDevice(PulseSystemSound& owner, const ProcessTap& processTap, std::int64_t delayFrames)
      : mixer(delayFrames), platform(owner), tap(processTap) {}
  ~AggregateDevice() { stop(); }
  AggregateDevice(const AggregateDevice&) = delete;
  AggregateDevice& operator=(const AggregateDevice&) = delete;

  // Connects, opens the monitor's recording and starts the mixer; a PA_ERR_* code when the
  // server refused or did not answer in time.
  AudioStatus start();
  // Stops the mixer first, so that nothing reads the slots while the recordings go.
  void stop();

  TapMixer mixer;

 private:
  void openRecording(std::uint32_t input);
  void closeRecording(std::uint32_t input);
  // Asks the server about a stream: its recording is opened or closed by what it answers.
  void askAboutStream(std::uint32_t input);
  bool excluded(const pa_sink_input_info& info);
  void finishStart(int error);
  // Subscribes to the server's events and opens the monitor's recording.
  void followServer();

  static void serverEvent(pa_context* context, pa_subscription_event_type_t type,
                          std::uint32_t index, void* self);
  static void streamAnswered(pa_context* context, const pa_sink_input_info* info, int eol,
                             void* self);
  static void serverChanged(pa_context* context, const pa_server_info* info, void* self);
  static void monitorState(pa_stream* stream, void* self);
  static void monitorRead(pa_stream* stream, std::size_t readable, void* self);
  static void closeFailedRecordings(pa_mainloop_api* api, pa_defer_event* event, void* self);

  PulseSystemSound& platform;
  const ProcessTap tap;
  // Set once, on the loop's thread, when the monitor's recording runs or could not.
  bool startDone = false;
  int startError = 0;
  // Main loop only (its thread, or under its lock).
  std::unique_ptr<PulseConnection> eventConnection;
  pa_stream* monitor = nullptr;
  // Closes failed recordings from the main loop's next pass: libpulse objects are not freed
  // from inside their own callbacks.
  pa_defer_event* reaper = nullptr;
  std::map<std::uint32_t, std::unique_ptr<StreamRecording>> recordings;
  std::map<std::uint32_t, int> attempts;
};

void PulseSystemSound::AggregateDevice::finishStart(int error) {
  if (startDone) return;
  startDone = true;
  startError = error;
  platform.loop_->signal();
}

AudioStatus PulseSystemSound::AggregateDevice::start() {
  PulseLoop& loop = *platform.loop_;
  const auto deadline = Clock::now() + kPulseSystemSoundStartLimit;
  {
    auto held = loop.lock();
    pa_mainloop_api* api = loop.api();
    reaper = api->defer_new(api, &AggregateDevice::closeFailedRecordings, this);
    if (reaper == nullptr) return PA_ERR_INTERNAL;
    api->defer_enable(reaper, 0);
  }
  int error = 0;
  eventConnection = PulseConnection::connect(loop, kSystemSoundClientName, deadline, error);
  if (eventConnection == nullptr) return error;
  auto held = loop.lock();
  followServer();
  if (!loop.waitUntil(held, deadline, [this] { return startDone; })) return PA_ERR_TIMEOUT;
  if (startError != 0) return startError;
  held.unlock();
  mixer.start();
  return 0;
}

void PulseSystemSound::AggregateDevice::stop() {
  mixer.stop();
  auto held = platform.loop_->lock();
  recordings.clear();
  if (reaper != nullptr) {
    platform.loop_->api()->defer_free(reaper);
    reaper = nullptr;
  }
  closeStream(monitor);
  if (eventConnection != nullptr) eventConnection->close(held);
}

bool PulseSystemSound::AggregateDevice::excluded(const pa_sink_input_info& info) {
  const AudioObject object = info.index + 1;
  if (std::find(tap.excluded.begin(), tap.excluded.end(), object) != tap.excluded.end())
    return true;
  const std::int32_t pid = streamPid(info.proplist);
  return platform.root_ > 1 && pid > 1 && descendsFrom(platform, pid, platform.root_);
}

void PulseSystemSound::AggregateDevice::openRecording(std::uint32_t input) {
  if (++attempts[input] > kReopenAttempts) return;
  pa_defer_event* const failed = reaper;
  pa_mainloop_api* const api = platform.loop_->api();
  auto recording = std::make_unique<StreamRecording>(*platform.loop_, mixer, monitor, tap.monitor,
                                                     input, [api, failed] {
                                                       if (failed != nullptr)
                                                         api->defer_enable(failed, 1);
                                                     });
  if (!recording->connect()) return;
  recordings[input] = std::move(recording);
}

void PulseSystemSound::AggregateDevice::closeRecording(std::uint32_t input) {
  recordings.erase(input);
}

void PulseSystemSound::AggregateDevice::askAboutStream(std::uint32_t input) {
  if (eventConnection == nullptr || eventConnection->context() == nullptr ||
      pa_context_get_state(eventConnection->context()) != PA_CONTEXT_READY)
    return;
  pa_operation* operation = pa_context_get_sink_input_info(eventConnection->context(), input,
                                                           &AggregateDevice::streamAnswered, this);
  if (operation != nullptr) pa_operation_unref(operation);
}

// Under the loop's lock, once the event connection is ready.
void PulseSystemSound::AggregateDevice::followServer() {
  pa_context* context = eventConnection->context();
  pa_context_set_subscribe_callback(context, &AggregateDevice::serverEvent, this);
  pa_operation* operation = pa_context_subscribe(
      context,
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                          PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER),
      nullptr, nullptr);
  if (operation != nullptr) pa_operation_unref(operation);

  monitor =
      platform::openRecording(context, tap.monitor, PA_INVALID_INDEX,
                              &AggregateDevice::monitorState, &AggregateDevice::monitorRead, this);
  if (monitor == nullptr) finishStart(failure(pa_context_errno(context)));
}

void PulseSystemSound::AggregateDevice::monitorState(pa_stream* stream, void* self) {
  auto& device = *static_cast<AggregateDevice*>(self);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    device.finishStart(0);
    pa_operation* operation = pa_context_get_sink_input_info_list(
        device.eventConnection->context(), &AggregateDevice::streamAnswered, &device);
    if (operation != nullptr) pa_operation_unref(operation);
    return;
  }
  if (!ended(state)) return;
  pa_context* const context = device.eventConnection->context();
  device.finishStart(failure(pa_context_errno(context)));
  // With the server alive, the monitor went because its sink did: that ends the cycle. A
  // server that died lets the clock stop instead, which the capture sees as a stall.
  if (pa_context_get_state(context) == PA_CONTEXT_READY) device.mixer.deviceChanged();
}

void PulseSystemSound::AggregateDevice::monitorRead(pa_stream* stream, std::size_t readable,
                                                    void* self) {
  auto& device = *static_cast<AggregateDevice*>(self);
  takeRecorded(stream, readable,
               [&](const void*, std::size_t bytes) { device.mixer.advanceClock(bytes / 8); });
}

void PulseSystemSound::AggregateDevice::serverEvent(pa_context* context,
                                                    pa_subscription_event_type_t type,
                                                    std::uint32_t index, void* self) {
  auto& device = *static_cast<AggregateDevice*>(self);
  const unsigned facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const unsigned kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      device.closeRecording(index);
      device.attempts.erase(index);
    } else {
      device.askAboutStream(index);
    }
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE && index == device.tap.sinkIndex)
      device.mixer.deviceChanged();
  } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    pa_operation* operation =
        pa_context_get_server_info(context, &AggregateDevice::serverChanged, &device);
    if (operation != nullptr) pa_operation_unref(operation);
  }
}

void PulseSystemSound::AggregateDevice::serverChanged(pa_context*, const pa_server_info* info,
                                                      void* self) {
  auto& device = *static_cast<AggregateDevice*>(self);
  // Another default sink: the desktop now plays elsewhere, so this cycle ends and the next
  // records the new one.
  if (info != nullptr && info->default_sink_name != nullptr &&
      device.tap.sink != info->default_sink_name) {
    device.mixer.deviceChanged();
  }
}

// A stream is recorded while it plays to the tap's sink and lies outside the excluded set.
void PulseSystemSound::AggregateDevice::streamAnswered(pa_context*, const pa_sink_input_info* info,
                                                       int eol, void* self) {
  if (eol != 0 || info == nullptr) return;
  auto& device = *static_cast<AggregateDevice*>(self);
  const bool open = device.recordings.count(info->index) != 0;
  if (info->sink != device.tap.sinkIndex) {
    device.closeRecording(info->index);  // moved to another sink
    return;
  }
  if (!open && !device.excluded(*info)) device.openRecording(info->index);
}

// A failed recording's stream left (then a removal follows or came first), moved to another
// sink, or the server refused it: what the server says about the stream decides whether a new
// recording is opened.
void PulseSystemSound::AggregateDevice::closeFailedRecordings(pa_mainloop_api* api,
                                                              pa_defer_event* event, void* self) {
  auto& device = *static_cast<AggregateDevice*>(self);
  api->defer_enable(event, 0);
  std::vector<std::uint32_t> failed;
  for (const auto& entry : device.recordings)
    if (entry.second->failed()) failed.push_back(entry.first);
  for (const std::uint32_t input : failed) {
    device.closeRecording(input);
    device.askAboutStream(input);
  }
}

PulseSystemSound::PulseSystemSound()
    : StreamListPlatform(PA_ERR_NOENTITY), loop_(PulseLoop::start()) {}

PulseSystemSound::~PulseSystemSound() {
  devices_.clear();
  control_.reset();
  loop_.reset();
}

void PulseSystemSound::dropControl() {
  control_.reset();
}

AudioStatus PulseSystemSound::ensureConnected() {
  if (!loop_) return PA_ERR_INTERNAL;
  if (control_ && control_->connected()) return 0;
  control_.reset();
  int error = 0;
  control_ = PulseConnection::connect(*loop_, kSystemSoundClientName,
                                      Clock::now() + kPulseSystemSoundConnectLimit, error);
  return error;
}

// Waits for an operation on the control connection; cancels it when the server does not
// answer in time, so that its callback never runs after the answer's record has gone.
AudioStatus PulseSystemSound::waitFor(PulseLoop::Lock& held, pa_operation* operation) {
  return control_->awaitOperation(held, operation, Clock::now() + kPulseSystemSoundQueryLimit);
}

bool PulseSystemSound::processTapsAvailable() {
  return ensureConnected() == 0;
}

AudioStatus PulseSystemSound::processObjectListSize(std::uint32_t& byteSize) {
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

AudioStatus PulseSystemSound::createProcessTap(const TapDescription& description,
                                               AudioObject& tap) {
  tap = 0;
  ProcessTap made{description.uuid, description.excludedProcesses, {}, 0, {}};
  const auto deadline = Clock::now() + kNoDefaultSinkLimit;
  AudioStatus status;
  while ((status = findDefaultSink(made)) == PA_ERR_NOENTITY && Clock::now() < deadline) {
    // Each time on a connection of its own: pipewire-pulse goes on naming no default sink to a
    // connection that asked while it had none, and tells a new connection the one its session
    // manager has chosen since.
    dropControl();
    std::this_thread::sleep_for(kNoDefaultSinkPoll);
  }
  if (status != 0) return status;
  tap = nextObject_++;
  processTaps_[tap] = std::move(made);
  return 0;
}

AudioStatus PulseSystemSound::findDefaultSink(ProcessTap& tap) {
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
          answer->pipewire = protocolServerNamed(info->server_name) == ProtocolServer::PipeWire;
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
  tap.sink = server.defaultSink;
  tap.sinkIndex = sink.index;
  tap.monitor = sink.monitor;
  return 0;
}

AudioStatus PulseSystemSound::tapFormat(AudioObject tap, StreamFormat& format) {
  if (processTaps_.count(tap) == 0) return PA_ERR_NOENTITY;
  format = StreamFormat{};
  format.sampleRate = kRecordingSpec.rate;
  format.formatId = kLinearPcmFormat;
  format.formatFlags = kFormatFlagIsFloat;
  format.channelsPerFrame = kRecordingSpec.channels;
  format.bitsPerChannel = 32;
  format.framesPerPacket = 1;
  format.bytesPerFrame = static_cast<std::uint32_t>(pa_frame_size(&kRecordingSpec));
  format.bytesPerPacket = format.bytesPerFrame;
  return 0;
}

AudioStatus PulseSystemSound::createAggregateDevice(const AggregateDeviceDescription& description,
                                                    AudioObject& device) {
  device = 0;
  for (const auto& entry : processTaps_) {
    for (const SubTapDescription& sub : description.taps) {
      if (sub.uid != entry.second.uuid) continue;
      device = nextObject_++;
      devices_[device] = std::make_unique<AggregateDevice>(*this, entry.second, mixDelayFrames());
      return 0;
    }
  }
  return PA_ERR_NOENTITY;
}

AudioStatus PulseSystemSound::createIOProc(AudioObject device, IOBlock block, void* context,
                                           IOProcHandle& proc) {
  proc = nullptr;
  const auto found = devices_.find(device);
  if (found == devices_.end()) return PA_ERR_NOENTITY;
  found->second->mixer.attach(block, context);
  proc = found->second.get();
  return 0;
}

AudioStatus PulseSystemSound::startDevice(AudioObject device, IOProcHandle proc) {
  const auto found = devices_.find(device);
  if (found == devices_.end() || proc != found->second.get()) return PA_ERR_NOENTITY;
  return found->second->start();
}

AudioStatus PulseSystemSound::stopDevice(AudioObject device, IOProcHandle) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return PA_ERR_NOENTITY;
  found->second->stop();
  return 0;
}

AudioStatus PulseSystemSound::destroyIOProc(AudioObject device, IOProcHandle) {
  return devices_.count(device) != 0 ? 0 : PA_ERR_NOENTITY;
}

AudioStatus PulseSystemSound::destroyAggregateDevice(AudioObject device) {
  return devices_.erase(device) != 0 ? 0 : PA_ERR_NOENTITY;
}

AudioStatus PulseSystemSound::destroyProcessTap(AudioObject tap) {
  return processTaps_.erase(tap) != 0 ? 0 : PA_ERR_NOENTITY;
}

}  // namespace orvel::platform
