#include "pulse_device_backend.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "custom_backend.h"
#include "diagnostic_log.h"
#include "pulse_connection.h"
#include "pulse_loop.h"
#include "pulse_stream_attributes.h"

namespace orvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

const char* const kClientName = "Orvel audio";
constexpr ma_uint32 kDefaultRate = 48000;

thread_local bool tInsideBuffer = false;

struct Device;

// One audio context: its loop, its connection and what it learnt of the server.
struct Backend {
  std::unique_ptr<PulseLoop> loop;
  std::unique_ptr<PulseConnection> connection;
  ProtocolServer server = ProtocolServer::PulseAudio;
  std::mutex devicesMutex;
  std::map<ma_device*, std::unique_ptr<Device>> devices;
};

// One opened device and its stream. The stream and everything its callbacks touch are used
// under the loop's lock or on its thread.
struct Device {
  Device(Backend& context, ma_device* device, bool isCapture)
      : backend(context), owner(device), capture(isCapture) {}

  Backend& backend;
  ma_device* const owner;
  const bool capture;
  pa_stream* stream = nullptr;
  std::size_t frameBytes = 0;
  // A hole in a recording is handed on as this much silence at a time.
  std::vector<float> silence;
  std::string id;
  bool running = false;
  // Set before the stream is closed on purpose, so that its end is not reported.
  bool closing = false;
  bool reported = false;
};

Clock::time_point stepDeadline() {
  return Clock::now() + kServerStepLimit;
}

const char* streamStateName(pa_stream_state_t state) {
  switch (state) {
    case PA_STREAM_UNCONNECTED:
      return "unconnected";
    case PA_STREAM_CREATING:
      return "creating";
    case PA_STREAM_READY:
      return "ready";
    case PA_STREAM_FAILED:
      return "failed";
    case PA_STREAM_TERMINATED:
      return "terminated";
  }
  return "?";
}

void logStreamState(const Device& device, pa_stream* stream) {
  if (!diagnostics::on()) return;
  const pa_stream_state_t state = pa_stream_get_state(stream);
  ORVEL_LOG("pulse", "stream of %s: %s%s%s%s", device.id.c_str(), streamStateName(state),
            device.closing ? " (closing)" : "", state == PA_STREAM_FAILED ? ": " : "",
            state == PA_STREAM_FAILED ? pa_strerror(pa_context_errno(pa_stream_get_context(stream)))
                                      : "");
}

// What the server granted the stream it made.
void logOpened(const Device& device) {
  if (!diagnostics::on()) return;
  const pa_buffer_attr* granted = pa_stream_get_buffer_attr(device.stream);
  const pa_sample_spec* spec = pa_stream_get_sample_spec(device.stream);
  if (granted == nullptr || spec == nullptr) return;
  char described[PA_SAMPLE_SPEC_SNPRINT_MAX];
  pa_sample_spec_snprint(described, sizeof(described), spec);
  const std::uint32_t buffered = device.capture ? granted->fragsize : granted->tlength;
  ORVEL_LOG("pulse", "stream of %s on %s: %s, %s %u bytes (%.1f ms)", device.id.c_str(),
            diagnostics::orUnknown(pa_stream_get_device_name(device.stream)), described,
            device.capture ? "fragment" : "target length", buffered,
            pa_bytes_to_usec(buffered, spec) / 1000.0);
}

// Tells the owner once that the device is gone; on the loop's thread.
void report(Device& device, ma_device_notification_type type) {
  if (device.closing || device.reported) return;
  device.reported = true;
  notifyDevice(device.owner, type);
}

// On the loop's thread, beside the data callbacks but not one of them.
void streamChanged(pa_stream* stream, void* self) {
  auto& device = *static_cast<Device*>(self);
  logStreamState(device, stream);
  if (ended(pa_stream_get_state(stream))) report(device, ma_device_notification_type_stopped);
  device.backend.loop->signal();
}

// A stream is connected with PA_STREAM_DONT_MOVE, so the server ends it rather than moving
// it; should one move anyway, it no longer plays where the owner asked.
void streamMoved(pa_stream*, void* self) {
  ORVEL_LOG("pulse", "stream of %s moved", static_cast<Device*>(self)->id.c_str());
  report(*static_cast<Device*>(self), ma_device_notification_type_rerouted);
}

// Real-time: hands the frames to miniaudio and the owner; no lock, no allocation, no system
// call but the clock.
void handOn(Device& device, void* output, const void* input, std::size_t frames) noexcept {
  tInsideBuffer = true;
  ma_device_handle_backend_data_callback(device.owner, output, input,
                                         static_cast<ma_uint32>(frames));
  tInsideBuffer = false;
}

// What the microphone captured, handed on as it comes; a hole the server reports is handed
// on as silence, so the owner's timeline keeps its length. `readable` is what the queue holds
// now: counting it down instead of asking the stream again saves libpulse's calls, each of
// which is a system call of its own (its check for a fork).
void captured(pa_stream* stream, std::size_t readable, void* self) {
  auto& device = *static_cast<Device*>(self);
  while (readable > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
    readable = bytes < readable ? readable - bytes : 0;
    std::size_t frames = bytes / device.frameBytes;
    if (device.running && data != nullptr) {
      handOn(device, nullptr, data, frames);
    } else if (device.running) {
      const std::size_t chunk = device.silence.size() * sizeof(float) / device.frameBytes;
      while (frames > 0) {
        const std::size_t now = frames < chunk ? frames : chunk;
        handOn(device, nullptr, device.silence.data(), now);
        frames -= now;
      }
    }
    pa_stream_drop(stream);
  }
}

// What the server asks of an output, filled by the owner as it asks; silence before the
// device started.
void requested(pa_stream* stream, std::size_t wanted, void* self) {
  auto& device = *static_cast<Device*>(self);
  while (wanted >= device.frameBytes) {
    void* buffer = nullptr;
    std::size_t bytes = wanted;
    if (pa_stream_begin_write(stream, &buffer, &bytes) < 0 || buffer == nullptr) return;
    if (bytes > wanted) bytes = wanted;
    const std::size_t frames = bytes / device.frameBytes;
    if (frames == 0) {
      pa_stream_cancel_write(stream);
      return;
    }
    bytes = frames * device.frameBytes;
    if (device.running) {
      handOn(device, buffer, nullptr, frames);
    } else {
      std::memset(buffer, 0, bytes);
    }
    if (pa_stream_write(stream, buffer, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    wanted -= bytes;
  }
}

// A source or sink the server added or removed, told while the log is on: a server may stop
// feeding a stream whose device it removed without ending the stream.
void serverChanged(pa_context*, pa_subscription_event_type_t event, std::uint32_t index,
                   void* self) {
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (type == PA_SUBSCRIPTION_EVENT_CHANGE) return;
  const bool source = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
  std::string streams;
  auto& backend = *static_cast<Backend*>(self);
  std::lock_guard<std::mutex> registry(backend.devicesMutex);
  for (const auto& [owner, device] : backend.devices) {
    if (device->stream == nullptr || device->capture != source ||
        pa_stream_get_device_index(device->stream) != index) {
      continue;
    }
    streams += (streams.empty() ? ", the device of the stream of " : ", ") + device->id;
  }
  ORVEL_LOG("pulse", "the server %s %s #%u%s",
            type == PA_SUBSCRIPTION_EVENT_NEW ? "added" : "removed", source ? "source" : "sink",
            index, streams.c_str());
}

void watchServerForLog(Backend& backend) {
  if (!diagnostics::on()) return;
  pa_context* context = backend.connection->context();
  pa_context_set_subscribe_callback(context, serverChanged, &backend);
  const auto mask =
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE);
  if (pa_operation* asking = pa_context_subscribe(context, mask, nullptr, nullptr)) {
    pa_operation_unref(asking);
  }
}

void serverInfo(pa_context*, const pa_server_info* info, void* self) {
  if (info == nullptr) return;
  static_cast<Backend*>(self)->server = protocolServerNamed(info->server_name);
  ORVEL_LOG("pulse", "server %s, version %s; client library %s",
            diagnostics::orUnknown(info->server_name), diagnostics::orUnknown(info->server_version),
            pa_get_library_version());
}

struct Record {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

template <class Info>
void collect(const Info* info, int last, void* records) {
  if (last != 0 || info == nullptr) return;
  static_cast<std::vector<Record>*>(records)->push_back(
      {info->name != nullptr ? info->name : "",
       info->description != nullptr ? info->description : "", info->sample_spec,
       info->channel_map});
}

void sourceListed(pa_context*, const pa_source_info* info, int last, void* records) {
  collect(info, last, records);
}

void sinkListed(pa_context*, const pa_sink_info* info, int last, void* records) {
  collect(info, last, records);
}

ma_device_info deviceInfo(const Record& record) {
  ma_device_info info{};
  copyField(info.id.custom.s, sizeof(info.id.custom.s), record.name);
  copyField(info.name, sizeof(info.name), record.description);
  info.nativeDataFormatCount = 1;
  info.nativeDataFormats[0].format = ma_format_f32;
  info.nativeDataFormats[0].channels = record.spec.channels;
  info.nativeDataFormats[0].sampleRate = record.spec.rate;
  return info;
}

// The server's sources and sinks now: 0, PA_ERR_TIMEOUT when the server did not answer in
// time, or another PA_ERR_* code when the connection is gone (the server died or restarted:
// the context has to be made anew).
int list(Backend& backend, std::vector<Record>& sources, std::vector<Record>& sinks) {
  PulseConnection& connection = *backend.connection;
  const auto deadline = stepDeadline();
  auto held = backend.loop->lock();
  if (!connection.connected()) return PA_ERR_CONNECTIONTERMINATED;
  if (const int error = connection.awaitOperation(
          held, pa_context_get_source_info_list(connection.context(), sourceListed, &sources),
          deadline)) {
    return error;
  }
  return connection.awaitOperation(
      held, pa_context_get_sink_info_list(connection.context(), sinkListed, &sinks), deadline);
}

// The device's own channels, in its own order. A stream opened at them is neither up- nor
// downmixed by the server, whose mixers differ (pipewire-pulse 0.3.65 folds stereo to mono at
// -3 dB a channel where PulseAudio averages, and neither spreads mono over every channel of a
// 5.1 sink), and miniaudio's converter makes the device mono for the engine as it does over
// Core Audio on macOS: a capture is the average of every channel, an output reaches every
// channel at its level. PA_ERR_NOENTITY when the server has no such device.
int deviceLayout(Backend& backend, bool capture, const std::string& name, pa_channel_map& map) {
  PulseConnection& connection = *backend.connection;
  const auto deadline = stepDeadline();
  const char* named =
      name.empty() ? (capture ? "@DEFAULT_SOURCE@" : "@DEFAULT_SINK@") : name.c_str();
  std::vector<Record> found;
  auto held = backend.loop->lock();
  if (!connection.connected()) return PA_ERR_CONNECTIONTERMINATED;
  pa_operation* asking =
      capture
          ? pa_context_get_source_info_by_name(connection.context(), named, sourceListed, &found)
          : pa_context_get_sink_info_by_name(connection.context(), named, sinkListed, &found);
  if (const int error = connection.awaitOperation(held, asking, deadline)) return error;
  if (found.empty()) return PA_ERR_NOENTITY;
  map = found.front().map;
  if (!pa_channel_map_valid(&map)) return PA_ERR_NOTSUPPORTED;
  return 0;
}

// miniaudio's name for a PulseAudio channel position; a position it has no name for is an
// auxiliary channel, which its converter averages and fills like any other.
ma_channel channelOf(pa_channel_position_t position) {
  switch (position) {
    case PA_CHANNEL_POSITION_MONO:
      return MA_CHANNEL_MONO;
    case PA_CHANNEL_POSITION_FRONT_LEFT:
      return MA_CHANNEL_FRONT_LEFT;
    case PA_CHANNEL_POSITION_FRONT_RIGHT:
      return MA_CHANNEL_FRONT_RIGHT;
    case PA_CHANNEL_POSITION_FRONT_CENTER:
      return MA_CHANNEL_FRONT_CENTER;
    case PA_CHANNEL_POSITION_REAR_CENTER:
      return MA_CHANNEL_BACK_CENTER;
    case PA_CHANNEL_POSITION_REAR_LEFT:
      return MA_CHANNEL_BACK_LEFT;
    case PA_CHANNEL_POSITION_REAR_RIGHT:
      return MA_CHANNEL_BACK_RIGHT;
    case PA_CHANNEL_POSITION_LFE:
      return MA_CHANNEL_LFE;
    case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
      return MA_CHANNEL_FRONT_LEFT_CENTER;
    case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
      return MA_CHANNEL_FRONT_RIGHT_CENTER;
    case PA_CHANNEL_POSITION_SIDE_LEFT:
      return MA_CHANNEL_SIDE_LEFT;
    case PA_CHANNEL_POSITION_SIDE_RIGHT:
      return MA_CHANNEL_SIDE_RIGHT;
    case PA_CHANNEL_POSITION_TOP_CENTER:
      return MA_CHANNEL_TOP_CENTER;
    case PA_CHANNEL_POSITION_TOP_FRONT_LEFT:
      return MA_CHANNEL_TOP_FRONT_LEFT;
    case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT:
      return MA_CHANNEL_TOP_FRONT_RIGHT;
    case PA_CHANNEL_POSITION_TOP_FRONT_CENTER:
      return MA_CHANNEL_TOP_FRONT_CENTER;
    case PA_CHANNEL_POSITION_TOP_REAR_LEFT:
      return MA_CHANNEL_TOP_BACK_LEFT;
    case PA_CHANNEL_POSITION_TOP_REAR_RIGHT:
      return MA_CHANNEL_TOP_BACK_RIGHT;
    case PA_CHANNEL_POSITION_TOP_REAR_CENTER:
      return MA_CHANNEL_TOP_BACK_CENTER;
    default:
      break;
  }
  if (position >= PA_CHANNEL_POSITION_AUX0 && position <= PA_CHANNEL_POSITION_AUX31) {
    return static_cast<ma_channel>(MA_CHANNEL_AUX_0 + (position - PA_CHANNEL_POSITION_AUX0));
  }
  return MA_CHANNEL_NONE;
}

ma_result listingFailure(int error) {
  return error == PA_ERR_TIMEOUT ? MA_TIMEOUT : MA_ERROR;
}

ma_result contextInit(ma_context* context, const ma_context_config*,
                      ma_backend_callbacks* callbacks) {
  *callbacks = pulseDeviceCallbacks();
  auto backend = std::make_unique<Backend>();
  backend->loop = PulseLoop::withoutThread();
  if (!backend->loop) return MA_FAILED_TO_INIT_BACKEND;
  const auto deadline = stepDeadline();
  int error = 0;
  backend->connection = PulseConnection::connect(*backend->loop, kClientName, deadline, error);
  if (!backend->connection) return MA_FAILED_TO_INIT_BACKEND;
  {
    auto held = backend->loop->lock();
    pa_operation* asking =
        pa_context_get_server_info(backend->connection->context(), serverInfo, backend.get());
    if (backend->connection->awaitOperation(held, asking, deadline) != 0) {
      held.unlock();
      return MA_FAILED_TO_INIT_BACKEND;
    }
    watchServerForLog(*backend);
  }
  context->pUserData = backend.release();
  return MA_SUCCESS;
}

ma_result contextUninit(ma_context* context) {
  delete &contextState<Backend>(context);
  context->pUserData = nullptr;
  return MA_SUCCESS;
}

ma_result enumerate(ma_context* context, ma_enum_devices_callback_proc callback, void* user) {
  std::vector<Record> sources;
  std::vector<Record> sinks;
  if (const int error = list(contextState<Backend>(context), sources, sinks)) {
    return listingFailure(error);
  }
  for (const Record& sink : sinks) {
    const ma_device_info info = deviceInfo(sink);
    if (!callback(context, ma_device_type_playback, &info, user)) return MA_SUCCESS;
  }
  for (const Record& source : sources) {
    const ma_device_info info = deviceInfo(source);
    if (!callback(context, ma_device_type_capture, &info, user)) return MA_SUCCESS;
  }
  return MA_SUCCESS;
}

ma_result contextDeviceInfo(ma_context* context, ma_device_type type, const ma_device_id* id,
                            ma_device_info* info) {
  if (id == nullptr) return MA_NO_DEVICE;
  std::vector<Record> sources;
  std::vector<Record> sinks;
  if (const int error = list(contextState<Backend>(context), sources, sinks)) {
    return listingFailure(error);
  }
  const std::vector<Record>& records = type == ma_device_type_capture ? sources : sinks;
  for (const Record& record : records) {
    if (std::strncmp(record.name.c_str(), id->custom.s, sizeof(id->custom.s)) == 0) {
      *info = deviceInfo(record);
      return MA_SUCCESS;
    }
  }
  return MA_NO_DEVICE;
}

ma_result resultOf(int error) {
  switch (error) {
    case 0:
      return MA_SUCCESS;
    case PA_ERR_TIMEOUT:
      return MA_TIMEOUT;
    case PA_ERR_NOENTITY:
      return MA_NO_DEVICE;
    default:
      return MA_FAILED_TO_OPEN_BACKEND_DEVICE;
  }
}

// Connects the device's stream, corked, and waits for the server to have made it.
int connectStream(Device& device, const pa_sample_spec& spec, const pa_channel_map& map,
                  std::uint32_t periodFrames, const char* target) {
  Backend& backend = device.backend;
  PulseConnection& connection = *backend.connection;
  const auto deadline = stepDeadline();
  auto held = backend.loop->lock();
  if (!connection.connected()) return PA_ERR_CONNECTIONTERMINATED;
  device.stream = pa_stream_new(connection.context(),
                                device.capture ? "Orvel capture" : "Orvel playback", &spec, &map);
  if (device.stream == nullptr) return pa_context_errno(connection.context());
  pa_stream_set_state_callback(device.stream, streamChanged, &device);
  pa_stream_set_moved_callback(device.stream, streamMoved, &device);
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED |
                                                    PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  int refused = 0;
  if (device.capture) {
    pa_stream_set_read_callback(device.stream, captured, &device);
    const pa_buffer_attr attributes = captureAttributes(spec, periodFrames, backend.server);
    refused = pa_stream_connect_record(device.stream, target, &attributes, flags);
  } else {
    pa_stream_set_write_callback(device.stream, requested, &device);
    const pa_buffer_attr attributes = playbackAttributes(spec, periodFrames, backend.server);
    refused =
        pa_stream_connect_playback(device.stream, target, &attributes, flags, nullptr, nullptr);
  }
  int error = 0;
  if (refused < 0) {
    error = pa_context_errno(connection.context());
  } else if (!backend.loop->waitUntil(held, deadline, [&device] {
               return pa_stream_get_state(device.stream) != PA_STREAM_CREATING;
             })) {
    error = PA_ERR_TIMEOUT;
  } else if (pa_stream_get_state(device.stream) != PA_STREAM_READY) {
    error = pa_context_errno(connection.context());
    if (error == 0) error = PA_ERR_UNKNOWN;
  }
  if (error != 0) {
    ORVEL_LOG("pulse", "cannot open a stream of %s: %s", diagnostics::orUnknown(target),
              pa_strerror(error));
    device.closing = true;
    closeStream(device.stream);
  } else {
    logOpened(device);
  }
  return error;
}

ma_result deviceInit(ma_device* device, const ma_device_config* config,
                     ma_device_descriptor* playback, ma_device_descriptor* capture) {
  if (config->deviceType != ma_device_type_capture &&
      config->deviceType != ma_device_type_playback) {
    return MA_DEVICE_TYPE_NOT_SUPPORTED;
  }
  const bool isCapture = config->deviceType == ma_device_type_capture;
  ma_device_descriptor& descriptor = isCapture ? *capture : *playback;
  Backend& backend = contextState<Backend>(device->pContext);

  auto opened = std::make_unique<Device>(backend, device, isCapture);
  if (descriptor.pDeviceID != nullptr) {
    opened->id.assign(descriptor.pDeviceID->custom.s,
                      strnlen(descriptor.pDeviceID->custom.s, sizeof(ma_device_id)));
  }
  pa_channel_map map{};
  if (const int error = deviceLayout(backend, isCapture, opened->id, map)) return resultOf(error);
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = descriptor.sampleRate != 0 ? descriptor.sampleRate : kDefaultRate;
  spec.channels = map.channels;
  const ma_uint32 periodFrames = ma_calculate_buffer_size_in_frames_from_descriptor(
      &descriptor, spec.rate, config->performanceProfile);

  opened->frameBytes = pa_frame_size(&spec);
  opened->silence.assign(static_cast<std::size_t>(periodFrames) * spec.channels, 0.0f);
  const int error = connectStream(*opened, spec, map, periodFrames,
                                  opened->id.empty() ? nullptr : opened->id.c_str());
  if (error != 0) return resultOf(error);

  descriptor.format = ma_format_f32;
  descriptor.channels = spec.channels;
  descriptor.sampleRate = spec.rate;
  for (std::uint8_t channel = 0; channel < map.channels; ++channel) {
    descriptor.channelMap[channel] = channelOf(map.map[channel]);
  }
  descriptor.periodSizeInFrames = periodFrames;
  descriptor.periodCount = 1;
  std::lock_guard<std::mutex> registry(backend.devicesMutex);
  backend.devices[device] = std::move(opened);
  return MA_SUCCESS;
}

Device& deviceOf(ma_device* device) {
  Backend& backend = contextState<Backend>(device->pContext);
  std::lock_guard<std::mutex> registry(backend.devicesMutex);
  return *backend.devices.at(device);
}

ma_result deviceUninit(ma_device* device) {
  Backend& backend = contextState<Backend>(device->pContext);
  std::unique_ptr<Device> closing;
  {
    std::lock_guard<std::mutex> registry(backend.devicesMutex);
    auto found = backend.devices.find(device);
    if (found == backend.devices.end()) return MA_SUCCESS;
    closing = std::move(found->second);
    backend.devices.erase(found);
  }
  // Disconnecting sends the server a message and waits for nothing.
  auto held = backend.loop->lock();
  closing->closing = true;
  closing->running = false;
  closeStream(closing->stream);
  return MA_SUCCESS;
}

ma_result deviceStart(ma_device* device) {
  Device& opened = deviceOf(device);
  PulseConnection& connection = *opened.backend.connection;
  const auto deadline = stepDeadline();
  auto held = opened.backend.loop->lock();
  if (opened.stream == nullptr || pa_stream_get_state(opened.stream) != PA_STREAM_READY) {
    return MA_DEVICE_NOT_STARTED;
  }
  opened.running = true;
  const int error =
      connection.awaitOperation(held, pa_stream_cork(opened.stream, 0, nullptr, nullptr), deadline);
  if (error != 0 || pa_stream_get_state(opened.stream) != PA_STREAM_READY) {
    opened.running = false;
    return error == PA_ERR_TIMEOUT ? MA_TIMEOUT : MA_DEVICE_NOT_STARTED;
  }
  return MA_SUCCESS;
}

// Once the lock is held no callback runs, and the ones after it hand nothing to miniaudio;
// the cork is sent without waiting for the server's answer.
ma_result deviceStop(ma_device* device) {
  Device& opened = deviceOf(device);
  auto held = opened.backend.loop->lock();
  opened.running = false;
  if (opened.stream != nullptr && pa_stream_get_state(opened.stream) == PA_STREAM_READY) {
    pa_operation* corking = pa_stream_cork(opened.stream, 1, nullptr, nullptr);
    if (corking != nullptr) pa_operation_unref(corking);
  }
  return MA_SUCCESS;
}

// Answers from what the device was opened with: miniaudio asks while it initialises a
// device, and a question to the server there would only add a round trip.
ma_result deviceGetInfo(ma_device* device, ma_device_type, ma_device_info* info) {
  const Device& opened = deviceOf(device);
  *info = ma_device_info{};
  copyField(info->id.custom.s, sizeof(info->id.custom.s), opened.id);
  copyField(info->name, sizeof(info->name), opened.id);
  return MA_SUCCESS;
}

}  // namespace

ma_backend_callbacks pulseDeviceCallbacks() {
  ma_backend_callbacks callbacks{};
  callbacks.onContextInit = contextInit;
  callbacks.onContextUninit = contextUninit;
  callbacks.onContextEnumerateDevices = enumerate;
  callbacks.onContextGetDeviceInfo = contextDeviceInfo;
  callbacks.onDeviceInit = deviceInit;
  callbacks.onDeviceUninit = deviceUninit;
  callbacks.onDeviceStart = deviceStart;
  callbacks.onDeviceStop = deviceStop;
  callbacks.onDeviceGetInfo = deviceGetInfo;
  return callbacks;
}

bool waitForPulseCallbacks(ma_context* context, int fd, bool forWriting, Clock::time_point deadline,
                           const std::function<bool()>& done,
                           const std::function<bool()>* interrupt) {
  if (context->callbacks.onContextInit != contextInit) return false;
  Backend& backend = contextState<Backend>(context);
  pa_mainloop_api* const api = backend.loop->api();
  auto held = backend.loop->lock();
  struct Watched {
    PulseLoop& loop;
    bool ready = false;
  } watched{*backend.loop};
  pa_io_event* watch = nullptr;
  if (fd >= 0) {
    // Whichever thread runs the loop meanwhile reports the descriptor once, and wakes this one.
    watch = api->io_new(
        api, fd, forWriting ? PA_IO_EVENT_OUTPUT : PA_IO_EVENT_INPUT,
        [](pa_mainloop_api* loopApi, pa_io_event* event, int, pa_io_event_flags_t, void* self) {
          auto& seen = *static_cast<Watched*>(self);
          seen.ready = true;
          loopApi->io_enable(event, PA_IO_EVENT_NULL);
          seen.loop.signal();
        },
        &watched);
  }
  backend.loop->waitUntil(
      held, deadline, [&] { return watched.ready || done(); }, interrupt);
  if (watch != nullptr) api->io_free(watch);
  return true;
}

bool insidePulseDeviceBuffer() noexcept {
  return tInsideBuffer;
}

}  // namespace orvel::platform
