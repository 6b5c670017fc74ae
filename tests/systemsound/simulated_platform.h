#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "system_sound_platform.h"

namespace orvel {

// A stand-in for the macOS audio services of the system-sound mode. Audio processes are
// objects with pids that each play a sine tone; a tap mixes every process it does not
// exclude; a started aggregate device calls its IO block on its own thread at the tap's
// pace. Switches make calls fail, change the format mid-stream, stall or silence the IO
// thread, and add or remove processes. Parent lookups come from /proc unless overridden.
// Every create, start, stop and destroy is written to a journal.
class SimulatedPlatform final : public SystemSoundPlatform {
 public:
  struct Process {
    AudioObject object;
    std::int32_t pid;
    double frequency;
    double amplitude;
  };

  SimulatedPlatform();
  ~SimulatedPlatform() override;

  // Switches; callable from any thread at any time.
  void setAvailable(bool available);
  // Format of taps created from now on, and the layout that running taps deliver from now on.
  void setFormat(const StreamFormat& format);
  void addProcess(const Process& process);
  void removeProcess(AudioObject object);
  // Calls named as in the journal ("process-list-size", "process-list", "process-pid",
  // "create-tap", "tap-format", "create-device", "create-io", "start", "stop", "destroy-io",
  // "destroy-device", "destroy-tap"): after `successes` more successful calls, every call
  // answers `status`; a status of 0 answers success with an empty identifier.
  void failCall(const std::string& call, AudioStatus status, int successes = 0);
  void passCall(const std::string& call);  // the call succeeds again
  // For steps outside the platform that a test wants to fail too (the converter): consumes
  // one success of the named call and tells its injected status, if one applies now.
  std::optional<AudioStatus> injected(const std::string& call);
  // Each journal entry also goes to standard error as "# <entry>", so that a process test
  // sees it in order with the status lines.
  void traceToStandardError(bool on);
  void setPeriodFrames(std::uint32_t frames);  // 0: a hundredth of the rate
  void stall(std::int64_t milliseconds);       // the next IO period waits this long
  void setCallbacks(bool on);                  // false: the IO thread never calls the block
  void setParent(std::int32_t pid, std::optional<std::int32_t> parent);  // nullopt: fails

  // Records.
  std::vector<std::string> journal() const;
  std::vector<TapDescription> tapDescriptions() const;
  std::vector<AggregateDeviceDescription> deviceDescriptions() const;
  int liveObjects() const;  // taps, devices and IO procs not yet destroyed
  int parentLookups() const;
  int processQueries() const;  // process-list-size, process-list and process-pid calls
  bool started() const;        // some device has been started

  // True while the current thread runs inside an IO block.
  static bool insideIOBlock();

  bool processTapsAvailable() override;
  AudioStatus processObjectListSize(std::uint32_t& byteSize) override;
  AudioStatus processObjectList(std::uint32_t& byteSize, AudioObject* ids) override;
  AudioStatus processPid(AudioObject process, std::int32_t& pid) override;
  bool parentPid(std::int32_t pid, std::int32_t& parent) override;
  std::string newUuid() override;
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

 private:
  struct Fault {
    AudioStatus status;
    int successes;
  };
  struct Device {
    AudioObject tap = 0;
    IOProcHandle proc = nullptr;
    IOBlock block = nullptr;
    void* context = nullptr;
    bool running = false;
    std::thread thread;
  };

  // Returns the injected status for this call, if one applies now. Caller holds mutex_.
  std::optional<AudioStatus> fault(const std::string& call);
  void record(const std::string& entry);
  void runDevice(AudioObject device);
  void stopThread(std::unique_lock<std::mutex>& lock, AudioObject device);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool available_ = true;
  StreamFormat format_;
  std::uint32_t periodFrames_ = 0;
  std::int64_t stallMs_ = 0;
  bool callbacks_ = true;
  bool trace_ = false;
  bool started_ = false;
  std::vector<Process> processes_;
  std::map<std::string, Fault> faults_;
  std::map<std::int32_t, std::optional<std::int32_t>> parents_;
  std::map<AudioObject, TapDescription> taps_;
  std::map<AudioObject, Device> devices_;
  std::vector<std::string> journal_;
  std::vector<TapDescription> tapDescriptions_;
  std::vector<AggregateDeviceDescription> deviceDescriptions_;
  AudioObject nextObject_ = 1000;
  std::uintptr_t nextProc_ = 1;
  std::uint64_t nextUuid_ = 1;
  int parentLookups_ = 0;
  int processQueries_ = 0;
  int liveProcs_ = 0;
};

// A float stream format as taps deliver it.
StreamFormat floatFormat(double rate, std::uint32_t channels, bool interleaved);

}  // namespace orvel
