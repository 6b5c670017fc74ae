/*
 * Stands in for audio hardware in tests by plugging declared devices into miniaudio as a custom
 * backend. Miniaudio lists and opens devices through the static callbacks, then enters the data
 * loop on the device's worker thread, where runLoop produces periods and notifications. Tests
 * steer a device and read its records from other threads; both sides meet at the device's own
 * mutex and condition variable. The backend's mutex guards the device list and the map of open
 * devices. Where both mutexes are held together, the backend's is taken first, and the loop holds
 * neither while it calls into miniaudio.
 */
#include "virtual_backend.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "clock.h"
#include "device_key.h"

namespace orvel::testing {

namespace {

constexpr ma_uint32 kNativeRate = 24000;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Cuts text that does not fit and terminates the result: with a capacity of 256, a 300-character
// name keeps its first 255. The capacity must be at least 1, or capacity - 1 wraps around.
void copyText(char* target, std::size_t capacity, const std::string& text) {
  const std::size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(target, text.data(), length);
  target[length] = '\0';
}

bool sameId(const ma_device_id& record, const std::string& id) {
  return std::strncmp(record.custom.s, id.c_str(), sizeof(record.custom.s)) == 0;
}

}  // namespace

// State of one opened ma_device, owned by instances_. The buffer holds exactly one period of mono
// samples; once the loop runs, only the worker thread touches it.
struct VirtualBackend::Instance {
  VirtualDevice* device = nullptr;
  ma_uint32 periodFrames = 0;
  std::vector<float> buffer;
};

VirtualDevice::VirtualDevice(std::string deviceName, std::string deviceId,
                             Direction deviceDirection)
    : name(std::move(deviceName)), id(std::move(deviceId)), direction(deviceDirection) {}

// Fills the id record the same way enumeration does, so the key is computed from the same bytes
// miniaudio reports.
std::string VirtualDevice::key() const {
  ma_device_id record{};
  copyText(record.custom.s, sizeof(record.custom.s), id);
  return orvel::key(record, direction == Direction::capture);
}

// The loop divides the period length by this factor, so it must be greater than zero.
void VirtualDevice::setSpeed(double factor) {
  std::lock_guard lock(mutex_);
  speed_ = factor;
}

void VirtualDevice::setManual(bool manual) {
  std::lock_guard lock(mutex_);
  manual_ = manual;
  changed_.notify_all();
}

// The step counters only grow, so each call waits for its own total: with 5 steps done and none
// pending, step(3) waits until stepsDone_ reaches 8. Steps that miss the timeout stay requested
// and run later if they can.
bool VirtualDevice::step(unsigned periods) {
  std::unique_lock lock(mutex_);
  stepsRequested_ += periods;
  const std::uint64_t target = stepsRequested_;
  changed_.notify_all();
  return changed_.wait_for(lock, std::chrono::seconds(2), [&] { return stepsDone_ >= target; });
}

// Waits out a callback or notification already under way. Calling it from inside a callback of the
// same device would wait forever, because inFlight_ is cleared only after that callback returns.
void VirtualDevice::stall(bool stalled) {
  std::unique_lock lock(mutex_);
  stalled_ = stalled;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !inFlight_; });
}

void VirtualDevice::stallAfter(std::uint64_t periods) {
  std::lock_guard lock(mutex_);
  stallAfter_ = periods;
}

void VirtualDevice::notify(ma_device_notification_type type) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(type);
  changed_.notify_all();
}

// Holds one condition at a time; a later call replaces the type and condition that are still
// waiting.
void VirtualDevice::notifyWhen(ma_device_notification_type type, std::function<bool()> condition) {
  std::lock_guard lock(mutex_);
  conditionalType_ = type;
  notifyCondition_ = std::move(condition);
}

void VirtualDevice::holdClose(bool hold) {
  std::lock_guard lock(mutex_);
  holdClose_ = hold;
  changed_.notify_all();
}

void VirtualDevice::failInit(ma_result result) {
  std::lock_guard lock(mutex_);
  initFailure_ = result;
}

void VirtualDevice::failStart(ma_result result) {
  std::lock_guard lock(mutex_);
  startFailure_ = result;
}

// Absence hides the device from enumeration and from find(), so opening it fails with
// MA_NO_DEVICE. A device that is already open goes on running.
void VirtualDevice::setPresent(bool present) {
  std::lock_guard lock(mutex_);
  present_ = present;
}

// The loop calls the signal with mutex_ held, so the function must not call this device's locking
// methods.
void VirtualDevice::setSignal(std::function<float(std::uint64_t)> signal) {
  std::lock_guard lock(mutex_);
  signal_ = std::move(signal);
}

int VirtualDevice::inits() const {
  return locked(inits_);
}

int VirtualDevice::initAttempts() const {
  return locked(initAttempts_);
}

int VirtualDevice::starts() const {
  return locked(starts_);
}

int VirtualDevice::uninits() const {
  return locked(uninits_);
}

// Compares both counters under one lock. A device that was never opened counts as closed.
bool VirtualDevice::closed() const {
  std::lock_guard lock(mutex_);
  return inits_ == uninits_;
}

std::uint64_t VirtualDevice::periods() const {
  return locked(periods_);
}

DeviceRequest VirtualDevice::lastRequest() const {
  return locked(request_);
}

std::vector<float> VirtualDevice::played() const {
  return locked(played_);
}

VirtualBackend::VirtualBackend() = default;
VirtualBackend::~VirtualBackend() = default;

// A deque does not move its elements when it grows at the end, which keeps earlier references and
// the pointers held by open instances valid.
VirtualDevice& VirtualBackend::add(const std::string& name, const std::string& id,
                                   Direction direction) {
  std::lock_guard lock(mutex_);
  return devices_.emplace_back(name, id, direction);
}

AudioBackend VirtualBackend::audioBackend() {
  AudioBackend backend;
  backend.backend = ma_backend_custom;
  backend.custom.onContextInit = onContextInit;
  backend.custom.onContextUninit = onContextUninit;
  backend.custom.onContextEnumerateDevices = onContextEnumerateDevices;
  backend.custom.onContextGetDeviceInfo = onContextGetDeviceInfo;
  backend.custom.onDeviceInit = onDeviceInit;
  backend.custom.onDeviceUninit = onDeviceUninit;
  backend.custom.onDeviceStart = onDeviceStart;
  backend.custom.onDeviceDataLoop = onDeviceDataLoop;
  backend.custom.onDeviceDataLoopWakeup = onDeviceDataLoopWakeup;
  // The static callbacks find their way back through this pointer, so the backend must outlive the
  // contexts that use it.
  backend.customUserData = this;
  return backend;
}

void VirtualBackend::failContextInit(ma_result result) {
  std::lock_guard lock(mutex_);
  contextFailure_ = result;
}

void VirtualBackend::failEnumeration(ma_result result) {
  std::lock_guard lock(mutex_);
  enumerationFailure_ = result;
}

// The loop picks up the observer once per callback, so replacing it does not split a before/after
// pair. The old one may still be in use by a callback under way when this returns.
void VirtualBackend::setObserver(CallbackObserver* observer) {
  observer_.store(observer);
}

int VirtualBackend::contexts() const {
  std::lock_guard lock(mutex_);
  return contexts_;
}

int VirtualBackend::openDevices() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(instances_.size());
}

// Holding mutex_ keeps onDeviceUninit from removing the entry while inspect runs. For the same
// reason inspect must not call the backend's locking methods.
bool VirtualBackend::inspectUserData(const VirtualDevice& device,
                                     const std::function<bool(void*)>& inspect) {
  std::lock_guard lock(mutex_);
  for (const auto& [opened, run] : instances_) {
    if (run->device == &device) return inspect(opened->pUserData);
  }
  return false;
}

VirtualBackend& VirtualBackend::of(ma_context* context) {
  return *static_cast<VirtualBackend*>(context->pUserData);
}

ma_result VirtualBackend::onContextInit(ma_context* context, const ma_context_config*,
                                        ma_backend_callbacks*) {
  VirtualBackend& backend = of(context);
  std::lock_guard lock(backend.mutex_);
  if (backend.contextFailure_ == MA_SUCCESS) ++backend.contexts_;
  return backend.contextFailure_;
}

ma_result VirtualBackend::onContextUninit(ma_context*) {
  return MA_SUCCESS;
}

ma_result VirtualBackend::onContextEnumerateDevices(ma_context* context,
                                                    ma_enum_devices_callback_proc callback,
                                                    void* userData) {
  VirtualBackend& backend = of(context);
  std::lock_guard lock(backend.mutex_);
  if (backend.enumerationFailure_ != MA_SUCCESS) return backend.enumerationFailure_;
  for (VirtualDevice& device : backend.devices_) {
    {
      // Only present_ needs the device's lock, as name, id and direction are const; it is released
      // before the callback runs.
      std::lock_guard deviceLock(device.mutex_);
      if (!device.present_) continue;
    }
    ma_device_info info{};
    copyText(info.id.custom.s, sizeof(info.id.custom.s), device.id);
    copyText(info.name, sizeof(info.name), device.name);
    info.nativeDataFormatCount = 1;
    info.nativeDataFormats[0] = {ma_format_f32, 1, kNativeRate, 0};
    const ma_device_type type =
        device.direction == Direction::capture ? ma_device_type_capture : ma_device_type_playback;
    // A false answer from miniaudio's callback means it wants no more devices, which is not an
    // error.
    if (!callback(context, type, &info, userData)) break;
  }
  return MA_SUCCESS;
}

ma_result VirtualBackend::onContextGetDeviceInfo(ma_context* context, ma_device_type type,
                                                 const ma_device_id* id, ma_device_info* info) {
  VirtualBackend& backend = of(context);
  VirtualDevice* device =
      backend.find(id, type == ma_device_type_capture ? Direction::capture : Direction::playback);
  if (device == nullptr) return MA_NO_DEVICE;
  *info = ma_device_info{};
  copyText(info->id.custom.s, sizeof(info->id.custom.s), device->id);
  copyText(info->name, sizeof(info->name), device->name);
  info->nativeDataFormatCount = 1;
  info->nativeDataFormats[0] = {ma_format_f32, 1, kNativeRate, 0};
  return MA_SUCCESS;
}

// A null id means the default device, taken as the first present one declared for that direction.
// The pointer stays good after the locks are released because devices are never removed.
VirtualDevice* VirtualBackend::find(const ma_device_id* id, Direction direction) {
  std::lock_guard lock(mutex_);
  for (VirtualDevice& device : devices_) {
    if (device.direction != direction) continue;
    std::lock_guard deviceLock(device.mutex_);
    if (device.present_ && (id == nullptr || sameId(*id, device.id))) return &device;
  }
  return nullptr;
}

ma_result VirtualBackend::onDeviceInit(ma_device* device, const ma_device_config* config,
                                       ma_device_descriptor* playback,
                                       ma_device_descriptor* capture) {
  // Duplex and loopback are refused, since an instance has a single device with a single
  // direction.
  if (config->deviceType != ma_device_type_capture &&
      config->deviceType != ma_device_type_playback) {
    return MA_DEVICE_TYPE_NOT_SUPPORTED;
  }
  const bool isCapture = config->deviceType == ma_device_type_capture;
  ma_device_descriptor* descriptor = isCapture ? capture : playback;
  VirtualBackend& backend = of(device->pContext);
  VirtualDevice* chosen =
      backend.find(descriptor->pDeviceID, isCapture ? Direction::capture : Direction::playback);
  if (chosen == nullptr) return MA_NO_DEVICE;
  {
    std::lock_guard lock(chosen->mutex_);
    // The attempt and the request are recorded before the failure check, so tests can inspect
    // refused inits too.
    ++chosen->initAttempts_;
    chosen->request_ = {config->deviceType,
                        descriptor->format,
                        descriptor->channels,
                        descriptor->sampleRate,
                        descriptor->periodSizeInFrames,
                        descriptor->periodSizeInMilliseconds,
                        descriptor->shareMode,
                        descriptor->pDeviceID != nullptr};
    if (chosen->initFailure_ != MA_SUCCESS) return chosen->initFailure_;
    ++chosen->inits_;
  }
  ma_uint32 frames = descriptor->periodSizeInFrames;
  // Frames win over milliseconds: 20 ms gives 20 * 24000 / 1000 = 480 frames. If both are zero, or
  // the result is, the period falls back to 240 frames, which is 10 ms.
  if (frames == 0) frames = descriptor->periodSizeInMilliseconds * kNativeRate / 1000;
  if (frames == 0) frames = kNativeRate / 100;
  // These fields tell miniaudio the device's native format; it converts whenever the client side
  // asked for something else.
  descriptor->format = ma_format_f32;
  descriptor->channels = 1;
  descriptor->sampleRate = kNativeRate;
  descriptor->channelMap[0] = MA_CHANNEL_MONO;
  descriptor->periodSizeInFrames = frames;
  if (descriptor->periodCount == 0) descriptor->periodCount = 2;

  auto run = std::make_unique<Instance>();
  run->device = chosen;
  run->periodFrames = frames;
  run->buffer.assign(frames, 0.0f);
  std::lock_guard lock(backend.mutex_);
  backend.instances_[device] = std::move(run);
  return MA_SUCCESS;
}

ma_result VirtualBackend::onDeviceUninit(ma_device* device) {
  VirtualBackend& backend = of(device->pContext);
  std::unique_ptr<Instance> run;
  {
    std::lock_guard lock(backend.mutex_);
    auto found = backend.instances_.find(device);
    if (found == backend.instances_.end()) return MA_SUCCESS;
    // Taking the instance out of the map lets the backend's lock go before the device's lock is
    // taken. A device that is not in the map is accepted as already closed.
    run = std::move(found->second);
    backend.instances_.erase(found);
  }
  std::lock_guard lock(run->device->mutex_);
  ++run->device->uninits_;
  return MA_SUCCESS;
}

ma_result VirtualBackend::onDeviceStart(ma_device* device) {
  Instance* run = of(device->pContext).instance(device);
  std::lock_guard lock(run->device->mutex_);
  if (run->device->startFailure_ != MA_SUCCESS) return run->device->startFailure_;
  ++run->device->starts_;
  // Restarts the count that stallAfter_ is compared with. A stall already in force is not lifted
  // by a new start.
  run->device->periodsSinceStart_ = 0;
  return MA_SUCCESS;
}

ma_result VirtualBackend::onDeviceDataLoop(ma_device* device) {
  VirtualBackend& backend = of(device->pContext);
  backend.runLoop(device, *backend.instance(device));
  return MA_SUCCESS;
}

// Cuts the loop's short wait, so it looks at the miniaudio state again at once.
ma_result VirtualBackend::onDeviceDataLoopWakeup(ma_device* device) {
  Instance* run = of(device->pContext).instance(device);
  std::lock_guard lock(run->device->mutex_);
  run->device->changed_.notify_all();
  return MA_SUCCESS;
}

// The map owns the instance through a unique_ptr, so the pointer survives other devices opening
// and closing and ends with this device's uninit. The device must have been initialised, as at()
// throws otherwise.
VirtualBackend::Instance* VirtualBackend::instance(ma_device* device) {
  std::lock_guard lock(mutex_);
  return instances_.at(device).get();
}

void VirtualBackend::runLoop(ma_device* device, Instance& run) {
  VirtualDevice& source = *run.device;
  const bool isCapture = source.direction == Direction::capture;
  // The product needs 64 bits: 480 frames * 1,000,000,000 / 24000 gives 20,000,000 ns.
  const std::int64_t periodNs = static_cast<std::int64_t>(run.periodFrames) * kNsPerSecond /
                                static_cast<std::int64_t>(kNativeRate);
  // Local to one run of the loop, so signal positions begin at zero after each start.
  std::uint64_t frame = 0;
  std::int64_t nextPeriod = steadyNowNs();
  for (;;) {
    // The condition may look at other devices, so it is asked holding none of this one.
    const std::function<bool()>* condition = nullptr;
    {
      std::lock_guard lock(source.mutex_);
      if (source.notifyCondition_) condition = &source.notifyCondition_;
    }
    if (condition != nullptr && (*condition)()) {
      std::lock_guard lock(source.mutex_);
      source.notifications_.push_back(source.conditionalType_);
      // Fires once: clearing the condition keeps it from queueing the notification again next
      // turn.
      source.notifyCondition_ = nullptr;
    }
    bool period = false;
    bool stepped = false;
    bool notifying = false;
    ma_device_notification notification{};
    {
      std::unique_lock lock(source.mutex_);
      // Checked before the queue, so notifications still waiting when the device stops remain
      // there for its next run.
      if (ma_device_get_state(device) != ma_device_state_started && !source.holdClose_) break;
      // A notification takes the whole turn, ahead of stalling and pacing. A period that is due
      // meanwhile runs on a later turn.
      if (!source.notifications_.empty()) {
        notifying = true;
        notification.pDevice = device;
        notification.type = source.notifications_.front();
        source.notifications_.pop_front();
      } else if (!source.stalled_ && source.manual_) {
        if (source.stepsTaken_ < source.stepsRequested_) {
          ++source.stepsTaken_;
          period = true;
          stepped = true;
        }
      } else if (!source.stalled_) {
        const std::int64_t now = steadyNowNs();
        const auto length =
            static_cast<std::int64_t>(static_cast<double>(periodNs) / source.speed_);
        // A thread that was kept off the processor resumes its pace instead of bursting.
        if (now - nextPeriod > 10 * length) nextPeriod = now;
        // With 20 ms periods, a thread 150 ms late catches up with 8 periods in a row, while one
        // 250 ms late runs one and paces on from now. Coming back from a long stall or manual
        // pacing is handled the same way.
        if (now >= nextPeriod) {
          period = true;
          // Advancing from the due time rather than from now keeps small delays from adding up.
          nextPeriod += length;
        }
      }
      if (period && isCapture) {
        for (ma_uint32 i = 0; i < run.periodFrames; ++i) {
          run.buffer[i] = source.signal_ ? source.signal_(frame + i) : 0.0f;
        }
      }
      if (!period && !notifying) {
        // The wait releases the mutex so that setters get in. It is capped at 1 ms of real time
        // because pacing follows steadyNowNs(), and reaching the due time there does not signal
        // changed_.
        source.changed_.wait_for(lock, std::chrono::milliseconds(1));
        continue;
      }
      // Set under the same lock as the decision to run, so stall() either prevents this callback
      // or sees it in flight.
      source.inFlight_ = true;
    }
    CallbackObserver* observer = observer_.load();
    if (observer != nullptr) observer->beforeCallback();
    if (notifying) {
      if (device->onNotification != nullptr) device->onNotification(&notification);
    } else if (isCapture) {
      ma_device_handle_backend_data_callback(device, nullptr, run.buffer.data(), run.periodFrames);
    } else {
      ma_device_handle_backend_data_callback(device, run.buffer.data(), nullptr, run.periodFrames);
    }
    if (observer != nullptr) observer->afterCallback();

    // The records change under the same lock that clears inFlight_, so a caller woken from stall()
    // or step() finds this period already counted.
    std::lock_guard lock(source.mutex_);
    source.inFlight_ = false;
    source.changed_.notify_all();
    if (notifying) continue;
    frame += run.periodFrames;
    ++source.periods_;
    ++source.periodsSinceStart_;
    if (stepped) ++source.stepsDone_;
    if (!isCapture)
      source.played_.insert(source.played_.end(), run.buffer.begin(), run.buffer.end());
    // With a limit of 3 the device stalls after its third period. Lifting the stall without a
    // restart lets one more run, since 4 is still past the limit.
    if (source.stallAfter_ != 0 && source.periodsSinceStart_ >= source.stallAfter_) {
      source.stalled_ = true;
    }
  }
}

}  // namespace orvel::testing
