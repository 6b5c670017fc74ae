#include "pulse_platform.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audio_processes.h"
#include "proc_parent.h"
#include "stream_processes.h"
#include "tap_mixer.h"

namespace orvel {
namespace {

using Clock = std::chrono::steady_clock;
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

// libpulse's main-loop lock hands this file's objects between the driver thread and the main
// loop's thread, but ThreadSanitizer cannot see that lock inside the uninstrumented library.
// This one is taken under it by both sides (by every callback and by LoopLock), so it is never
// contended; it only makes the hand-over visible. Recursive, because libpulse may call a
// callback from inside a call made under LoopLock.
std::recursive_mutex handOverMutex;

class HandOver {
 public:
  HandOver() { handOverMutex.lock(); }
  ~HandOver() { handOverMutex.unlock(); }
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;
};

// Locks the main loop for the scope: libpulse objects are touched only under it or from its
// callbacks.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) {
    pa_threaded_mainloop_lock(loop_);
    handOverMutex.lock();
  }
  ~LoopLock() {
    handOverMutex.unlock();
    pa_threaded_mainloop_unlock(loop_);
  }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

void closeStream(pa_stream*& stream) {
  if (stream == nullptr) return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

void closeContext(pa_context*& context) {
  if (context == nullptr) return;
  pa_context_set_state_callback(context, nullptr, nullptr);
  pa_context_set_subscribe_callback(context, nullptr, nullptr);
  pa_context_disconnect(context);
  pa_context_unref(context);
  context = nullptr;
}

bool ended(pa_context_state_t state) {
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

bool ended(pa_stream_state_t state) {
  return state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED;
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

// A bounded wait of the driver thread for something the main loop's thread finishes.
struct PulsePlatform::Wait {
  std::mutex mutex;
  std::condition_variable woken;
  bool done = false;
  int error = 0;

  void finish(int code) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    done = true;
    error = code;
    woken.notify_all();
  }
  bool finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
  // PA_ERR_TIMEOUT when nothing finished it in time.
  int until(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex);
    if (!woken.wait_until(lock, deadline, [&] { return done; })) return PA_ERR_TIMEOUT;
    return error;
  }
};

namespace {

struct ListWait : PulsePlatform::Wait {
  std::vector<std::pair<AudioObject, std::int32_t>> streams;
};

struct ServerWait : PulsePlatform::Wait {
  std::string defaultSink;
  bool pipewire = false;
};

struct SinkWait : PulsePlatform::Wait {
  std::uint32_t index = 0;
  std::string monitor;
};

void contextReady(pa_context* context, void* userdata) {
  const HandOver handOver;
  auto* wait = static_cast<PulsePlatform::Wait*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) wait->finish(0);
  if (ended(state)) wait->finish(failure(pa_context_errno(context)));
}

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
  Wait started;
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
  LoopLock lock(platform.loop_);
  for (auto& entry : taps) {
    Tap& tap = *entry.second;
    if (tap.slot >= 0) mixer.release(tap.slot);
    closeStream(tap.stream);
    closeContext(tap.context);
  }
  taps.clear();
  if (reaper != nullptr) {
    pa_threaded_mainloop_get_api(platform.loop_)->defer_free(reaper);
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
  tap->context = pa_context_new(pa_threaded_mainloop_get_api(platform.loop_), kClientName);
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
  const HandOver handOver;
  auto& device = *static_cast<Device*>(userdata);
  const pa_context_state_t state = pa_context_get_state(context);
  if (ended(state)) {
    device.started.finish(failure(pa_context_errno(context)));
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
  if (device.monitor == nullptr) device.started.finish(failure(pa_context_errno(context)));
}

void PulsePlatform::Device::monitorState(pa_stream* stream, void* userdata) {
  const HandOver handOver;
  auto& device = *static_cast<Device*>(userdata);
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_READY) {
    device.started.finish(0);
    pa_operation* operation =
        pa_context_get_sink_input_info_list(device.events, &Device::consider, &device);
    if (operation != nullptr) pa_operation_unref(operation);
    return;
  }
  if (!ended(state)) return;
  device.started.finish(failure(pa_context_errno(device.events)));
  // With the server alive, the monitor went because its sink did: that ends the cycle. A
  // server that died lets the clock stop instead, which the capture sees as a stall.
  if (pa_context_get_state(device.events) == PA_CONTEXT_READY) device.mixer.deviceChanged();
}

void PulsePlatform::Device::monitorRead(pa_stream* stream, std::size_t, void* userdata) {
  const HandOver handOver;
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
  const HandOver handOver;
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
  const HandOver handOver;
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
  const HandOver handOver;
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
  const HandOver handOver;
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
  const HandOver handOver;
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
  if (device.reaper != nullptr)
    pa_threaded_mainloop_get_api(device.platform.loop_)->defer_enable(device.reaper, 1);
}

void PulsePlatform::Device::reap(pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
  const HandOver handOver;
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
  const HandOver handOver;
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

PulsePlatform::PulsePlatform() : loop_(pa_threaded_mainloop_new()) {
  if (loop_ != nullptr && pa_threaded_mainloop_start(loop_) < 0) {
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }
}

PulsePlatform::~PulsePlatform() {
  devices_.clear();
  if (loop_ == nullptr) return;
  dropControl();
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

void PulsePlatform::dropControl() {
  LoopLock lock(loop_);
  closeContext(control_);
}

AudioStatus PulsePlatform::ensureConnected() {
  if (loop_ == nullptr) return PA_ERR_INTERNAL;
  {
    LoopLock lock(loop_);
    if (control_ != nullptr && pa_context_get_state(control_) == PA_CONTEXT_READY) return 0;
    closeContext(control_);
  }
  Wait wait;
  {
    LoopLock lock(loop_);
    control_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (control_ == nullptr) return PA_ERR_INTERNAL;
    pa_context_set_state_callback(control_, &contextReady, &wait);
    if (pa_context_connect(control_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      wait.finish(failure(pa_context_errno(control_)));
  }
  const int error = wait.until(Clock::now() + kConnectTimeout);
  LoopLock lock(loop_);
  pa_context_set_state_callback(control_, nullptr, nullptr);
  if (error != 0) closeContext(control_);
  return error;
}

// Waits for an operation's callback to finish `wait`; cancels it when the server does not
// answer in time, so that the callback never runs after the wait has gone.
AudioStatus PulsePlatform::waitFor(Wait& wait, pa_operation* operation) {
  if (operation == nullptr) {
    LoopLock lock(loop_);
    return failure(pa_context_errno(control_));
  }
  const int error = wait.until(Clock::now() + kQueryTimeout);
  LoopLock lock(loop_);
  if (!wait.finished()) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return wait.finished() ? error : PA_ERR_TIMEOUT;
}

bool PulsePlatform::processTapsAvailable() {
  return ensureConnected() == 0;
}

AudioStatus PulsePlatform::processObjectListSize(std::uint32_t& byteSize) {
  byteSize = 0;
  streams_.clear();
  if (const AudioStatus status = ensureConnected()) return status;
  ListWait wait;
  pa_operation* operation;
  {
    LoopLock lock(loop_);
    operation = pa_context_get_sink_input_info_list(
        control_,
        [](pa_context* context, const pa_sink_input_info* info, int eol, void* userdata) {
          const HandOver handOver;
          auto* list = static_cast<ListWait*>(userdata);
          if (eol < 0) list->finish(failure(pa_context_errno(context)));
          if (eol > 0) list->finish(0);
          if (eol == 0 && info != nullptr)
            list->streams.emplace_back(info->index + 1, streamPid(info->proplist));
        },
        &wait);
  }
  if (const AudioStatus status = waitFor(wait, operation)) return status;
  streams_.assign(std::move(wait.streams));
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
  ServerWait server;
  pa_operation* operation;
  {
    LoopLock lock(loop_);
    operation = pa_context_get_server_info(
        control_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          const HandOver handOver;
          auto* wait = static_cast<ServerWait*>(userdata);
          if (info != nullptr && info->default_sink_name != nullptr)
            wait->defaultSink = info->default_sink_name;
          if (info != nullptr && info->server_name != nullptr)
            wait->pipewire = std::strstr(info->server_name, "PipeWire") != nullptr;
          wait->finish(info != nullptr ? 0 : PA_ERR_UNKNOWN);
        },
        &server);
  }
  if (const AudioStatus status = waitFor(server, operation)) return status;
  if (server.defaultSink.empty()) return PA_ERR_NOENTITY;
  pipewire_ = server.pipewire;

  SinkWait sink;
  {
    LoopLock lock(loop_);
    operation = pa_context_get_sink_info_by_name(
        control_, server.defaultSink.c_str(),
        [](pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
          const HandOver handOver;
          auto* wait = static_cast<SinkWait*>(userdata);
          if (eol < 0) wait->finish(failure(pa_context_errno(context)));
          if (eol == 0 && info != nullptr) {
            wait->index = info->index;
            wait->monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
          }
          if (eol > 0) wait->finish(wait->monitor.empty() ? PA_ERR_NOENTITY : 0);
        },
        &sink);
  }
  if (const AudioStatus status = waitFor(sink, operation)) return status;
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
  {
    LoopLock lock(loop_);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    target.reaper = api->defer_new(api, &Device::reap, &target);
    if (target.reaper == nullptr) return PA_ERR_INTERNAL;
    api->defer_enable(target.reaper, 0);
    target.events = pa_context_new(api, kClientName);
    if (target.events == nullptr) return PA_ERR_INTERNAL;
    pa_context_set_state_callback(target.events, &Device::eventsState, &target);
    if (pa_context_connect(target.events, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      target.started.finish(failure(pa_context_errno(target.events)));
  }
  if (const int error = target.started.until(Clock::now() + kStartTimeout)) return error;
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
