#pragma once

#include <miniaudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio_backend.h"

namespace orvel::testing {

enum class Direction { capture, playback };

// Told about every data callback a virtual device thread makes, on that thread, right
// around the call into miniaudio. Both methods run on a real-time path.
class CallbackObserver {
 public:
  virtual ~CallbackObserver() = default;
  virtual void beforeCallback() noexcept = 0;
  virtual void afterCallback() noexcept = 0;
};

// What miniaudio asked of a device when it initialised it.
struct DeviceRequest {
  ma_device_type type = ma_device_type_playback;
  ma_format format = ma_format_unknown;
  ma_uint32 channels = 0;
  ma_uint32 sampleRate = 0;
  ma_uint32 periodSizeInFrames = 0;
  ma_uint32 periodSizeInMilliseconds = 0;
  ma_share_mode shareMode = ma_share_mode_exclusive;
  bool hasDeviceId = false;
};

// One declared device. It runs at 24000 Hz mono float natively, so what the engine hands
// miniaudio reaches the device unconverted and one period is one engine callback. Every
// switch may be flipped while the device runs; they take effect at the next period.
class VirtualDevice {
 public:
  VirtualDevice(std::string deviceName, std::string deviceId, Direction deviceDirection);

  const std::string name;
  const std::string id;
  const Direction direction;
  // The identifier the engine gives this device.
  std::string key() const;

  // Paced on the engine's steady clock (a TestClock when one is installed): one period per
  // period length / speed of that clock. Speed 1 by default.
  void setSpeed(double factor);
  // Manual pacing: periods run only through step().
  void setManual(bool manual);
  // Runs n periods of a manually paced, started device and returns once they ran. False
  // when they did not run within two seconds of real time.
  bool step(unsigned periods);
  // A stalled device stops calling back; it still starts, stops and closes normally. Returns
  // once no period of this device is running any more (or, unstalling, at once).
  void stall(bool stalled);
  // Stalls once this many periods ran since the device was last started (0: never).
  void stallAfter(std::uint64_t periods);
  // Delivers a notification of this type on the device thread at its next turn, stalled or not.
  void notify(ma_device_notification_type type);

  // Delivers a notification of this type on the device thread once `condition`, which that
  // thread asks at every turn holding none of this device's state, first holds.
  void notifyWhen(ma_device_notification_type type, std::function<bool()> condition);

  // While held, the device's thread does not let go when miniaudio stops or closes the
  // device: it goes on calling back at its pace, and closing it blocks until it is released
  // (a sound server that dropped a stream has been seen to do this).
  void holdClose(bool hold);

  // Faults for every later init or start; MA_SUCCESS removes them.
  void failInit(ma_result result);
  void failStart(ma_result result);
  // An absent device is not enumerated (unplugged).
  void setPresent(bool present);
  // The captured sample at each frame position counted since the device was last started.
  void setSignal(std::function<float(std::uint64_t frame)> signal);

  // Records.
  int inits() const;         // successful inits
  int initAttempts() const;  // including refused ones
  int starts() const;        // successful starts
  int uninits() const;
  // True when every successful init was followed by an uninit.
  bool closed() const;
  std::uint64_t periods() const;  // periods run since creation
  DeviceRequest lastRequest() const;
  std::vector<float> played() const;  // every sample the playback side consumed, oldest first

 private:
  friend class VirtualBackend;

  template <typename T>
  T locked(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t stepsRequested_ = 0;
  std::uint64_t stepsTaken_ = 0;
  std::uint64_t stepsDone_ = 0;
  double speed_ = 1.0;
  bool manual_ = false;
  bool stalled_ = false;
  std::uint64_t stallAfter_ = 0;
  std::deque<ma_device_notification_type> notifications_;
  bool inFlight_ = false;
  std::function<bool()> notifyCondition_;
  ma_device_notification_type conditionalType_ = ma_device_notification_type_started;
  bool holdClose_ = false;
  ma_result initFailure_ = MA_SUCCESS;
  ma_result startFailure_ = MA_SUCCESS;
  bool present_ = true;
  std::function<float(std::uint64_t)> signal_;
  int inits_ = 0;
  int initAttempts_ = 0;
  int starts_ = 0;
  int uninits_ = 0;
  std::uint64_t periods_ = 0;
  std::uint64_t periodsSinceStart_ = 0;
  DeviceRequest request_;
  std::vector<float> played_;
};

// A miniaudio custom backend over declared virtual devices, for tests only. Each opened
// device gets miniaudio's own worker thread, on which this backend runs the device's
// periods; notifications are delivered on that thread too.
class VirtualBackend {
 public:
  VirtualBackend();
  ~VirtualBackend();
  VirtualBackend(const VirtualBackend&) = delete;
  VirtualBackend& operator=(const VirtualBackend&) = delete;

  // Declared devices are enumerated in declaration order, capture and playback in separate
  // lists. The reference stays valid for the backend's lifetime.
  VirtualDevice& add(const std::string& name, const std::string& id, Direction direction);

  // What an Engine is constructed with.
  AudioBackend audioBackend();

  void failContextInit(ma_result result);
  void failEnumeration(ma_result result);
  void setObserver(CallbackObserver* observer);

  // Number of contexts created over this backend so far.
  int contexts() const;
  // Number of miniaudio devices currently initialised over this backend.
  int openDevices() const;

  // Calls inspect with the user data of the device's open miniaudio device and returns its
  // answer, or false when the device is not open. The device stays open while inspect runs.
  bool inspectUserData(const VirtualDevice& device, const std::function<bool(void*)>& inspect);

 private:
  struct Instance;

  static VirtualBackend& of(ma_context* context);
  static ma_result onContextInit(ma_context*, const ma_context_config*, ma_backend_callbacks*);
  static ma_result onContextUninit(ma_context*);
  static ma_result onContextEnumerateDevices(ma_context*, ma_enum_devices_callback_proc, void*);
  static ma_result onContextGetDeviceInfo(ma_context*, ma_device_type, const ma_device_id*,
                                          ma_device_info*);
  static ma_result onDeviceInit(ma_device*, const ma_device_config*, ma_device_descriptor*,
                                ma_device_descriptor*);
  static ma_result onDeviceUninit(ma_device*);
  static ma_result onDeviceStart(ma_device*);
  static ma_result onDeviceDataLoop(ma_device*);
  static ma_result onDeviceDataLoopWakeup(ma_device*);

  VirtualDevice* find(const ma_device_id* id, Direction direction);
  Instance* instance(ma_device* device);
  void runLoop(ma_device* device, Instance& run);

  mutable std::mutex mutex_;
  std::deque<VirtualDevice> devices_;
  std::map<ma_device*, std::unique_ptr<Instance>> instances_;
  ma_result contextFailure_ = MA_SUCCESS;
  int contexts_ = 0;
  ma_result enumerationFailure_ = MA_SUCCESS;
  std::atomic<CallbackObserver*> observer_{nullptr};
};

}  // namespace orvel::testing
