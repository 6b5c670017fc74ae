/*
 * Simulates the system's audio objects in memory, with a sine wave for each listed process as the
 * sound. Taps and aggregate devices are map entries; an IO proc is attached to a device, and
 * startDevice gives that device a thread in runDevice that mixes the waves and calls the IO block
 * once per period. Callers create a tap, a device and an IO proc, start the device, and tear down
 * in the opposite order. One mutex guards the shared state and is let go while a block runs or a
 * device thread is joined. Calls can be made to fail by name through the injected faults, and the
 * journal records the order of creations, starts, stops and destructions.
 */
#include "simulated_platform.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "proc_parent.h"

namespace orvel {
namespace {

// One flag per thread: runDevice raises it around the block, so other threads read false even
// while a block is running.
thread_local bool tInsideIOBlock = false;
// Sizes the buffer array on runDevice's stack, so the channel count has to be clamped to it before
// the array is filled.
constexpr std::uint32_t kMaxChannels = 16;
constexpr double kTwoPi = 6.283185307179586;

// The handle is a counter value cast to a pointer, never an address to follow: value 7 prints as
// "p7".
std::string procName(IOProcHandle proc) {
  return "p" + std::to_string(reinterpret_cast<std::uintptr_t>(proc));
}

}  // namespace

StreamFormat floatFormat(double rate, std::uint32_t channels, bool interleaved) {
  StreamFormat format;
  format.sampleRate = rate;
  format.formatId = kLinearPcmFormat;
  format.formatFlags = kFormatFlagIsFloat | (interleaved ? 0 : kFormatFlagIsNonInterleaved);
  format.framesPerPacket = 1;
  format.channelsPerFrame = channels;
  format.bitsPerChannel = 32;
  // A non-interleaved frame covers one channel's sample only. Stereo is 8 bytes per frame
  // interleaved and 4 per channel otherwise.
  format.bytesPerFrame = interleaved ? 4 * channels : 4;
  format.bytesPerPacket = format.bytesPerFrame;
  return format;
}

SimulatedPlatform::SimulatedPlatform() : format_(floatFormat(48000, 2, true)) {}

SimulatedPlatform::~SimulatedPlatform() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<AudioObject> ids;
  // The ids are copied first because stopThread releases the mutex while it joins, and the map
  // must not be walked across that gap. All threads have to end here, before the members they use
  // are destroyed.
  for (auto& entry : devices_) ids.push_back(entry.first);
  for (const AudioObject id : ids) stopThread(lock, id);
}

bool SimulatedPlatform::insideIOBlock() {
  return tInsideIOBlock;
}

void SimulatedPlatform::setAvailable(bool available) {
  std::lock_guard<std::mutex> lock(mutex_);
  available_ = available;
}

void SimulatedPlatform::setFormat(const StreamFormat& format) {
  std::lock_guard<std::mutex> lock(mutex_);
  format_ = format;
}

void SimulatedPlatform::addProcess(const Process& process) {
  std::lock_guard<std::mutex> lock(mutex_);
  processes_.push_back(process);
}

void SimulatedPlatform::removeProcess(AudioObject object) {
  std::lock_guard<std::mutex> lock(mutex_);
  processes_.erase(std::remove_if(processes_.begin(), processes_.end(),
                                  [&](const Process& p) { return p.object == object; }),
                   processes_.end());
}

void SimulatedPlatform::failCall(const std::string& call, AudioStatus status, int successes) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier fault for the same call, including what was left of its success count.
  faults_[call] = Fault{status, successes};
}

void SimulatedPlatform::passCall(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.erase(call);
}

// The locking form of fault() for callers outside the class. Methods that already hold mutex_ must
// call fault() directly, since the mutex can't be locked twice by one thread.
std::optional<AudioStatus> SimulatedPlatform::injected(const std::string& call) {
  std::lock_guard<std::mutex> lock(mutex_);
  return fault(call);
}

void SimulatedPlatform::traceToStandardError(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  trace_ = on;
}

void SimulatedPlatform::setPeriodFrames(std::uint32_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  periodFrames_ = frames;
}

void SimulatedPlatform::stall(std::int64_t milliseconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  stallMs_ = milliseconds;
}

void SimulatedPlatform::setCallbacks(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_ = on;
}

void SimulatedPlatform::setParent(std::int32_t pid, std::optional<std::int32_t> parent) {
  std::lock_guard<std::mutex> lock(mutex_);
  parents_[pid] = parent;
}

std::vector<std::string> SimulatedPlatform::journal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return journal_;
}

std::vector<TapDescription> SimulatedPlatform::tapDescriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tapDescriptions_;
}

std::vector<AggregateDeviceDescription> SimulatedPlatform::deviceDescriptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceDescriptions_;
}

int SimulatedPlatform::liveObjects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // IO procs live inside their device entries, so they are counted separately; the sum returns to
  // 0 when everything has been destroyed.
  return static_cast<int>(taps_.size() + devices_.size()) + liveProcs_;
}

int SimulatedPlatform::parentLookups() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parentLookups_;
}

int SimulatedPlatform::processQueries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return processQueries_;
}

bool SimulatedPlatform::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

// The caller holds mutex_. With successes at 2, the first two calls pass and the third and later
// ones return the status, until passCall removes the entry.
std::optional<AudioStatus> SimulatedPlatform::fault(const std::string& call) {
  const auto found = faults_.find(call);
  if (found == faults_.end()) return std::nullopt;
  if (found->second.successes > 0) {
    --found->second.successes;
    return std::nullopt;
  }
  return found->second.status;
}

// The caller holds mutex_, which keeps the traced lines in the same order as the journal.
void SimulatedPlatform::record(const std::string& entry) {
  journal_.push_back(entry);
  if (trace_) {
    const std::string line = "# " + entry + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

bool SimulatedPlatform::processTapsAvailable() {
  std::lock_guard<std::mutex> lock(mutex_);
  return available_;
}

AudioStatus SimulatedPlatform::processObjectListSize(std::uint32_t& byteSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++processQueries_;
  if (const auto status = fault("process-list-size")) return *status;
  byteSize = static_cast<std::uint32_t>(processes_.size() * sizeof(AudioObject));
  return 0;
}

AudioStatus SimulatedPlatform::processObjectList(std::uint32_t& byteSize, AudioObject* ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++processQueries_;
  if (const auto status = fault("process-list")) return *status;
  // Only whole ids that fit are written, and byteSize then reports what was written. With room for
  // 3 ids and 5 processes, the first 3 are copied and the call still succeeds.
  const std::size_t room = byteSize / sizeof(AudioObject);
  const std::size_t count = std::min(room, processes_.size());
  for (std::size_t i = 0; i < count; ++i) ids[i] = processes_[i].object;
  byteSize = static_cast<std::uint32_t>(count * sizeof(AudioObject));
  return 0;
}

AudioStatus SimulatedPlatform::processPid(AudioObject process, std::int32_t& pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++processQueries_;
  if (const auto status = fault("process-pid")) return *status;
  for (const Process& p : processes_) {
    if (p.object == process) {
      pid = p.pid;
      return 0;
    }
  }
  return 0x21626a21;  // '!obj': the object went away between the two queries
}

bool SimulatedPlatform::parentPid(std::int32_t pid, std::int32_t& parent) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++parentLookups_;
    const auto found = parents_.find(pid);
    if (found != parents_.end()) {
      // An entry without a value simulates a process whose parent can't be found; a pid with no
      // entry at all goes to the real lookup below, made without the mutex.
      if (!found->second) return false;
      parent = *found->second;
      return true;
    }
  }
  return procParentPid(pid, parent);
}

std::string SimulatedPlatform::newUuid() {
  std::lock_guard<std::mutex> lock(mutex_);
  char text[40];
  std::snprintf(text, sizeof text, "5E1F0000-0000-4000-8000-%012llX",
                static_cast<unsigned long long>(nextUuid_++));
  return text;
}

AudioStatus SimulatedPlatform::createProcessTap(const TapDescription& description,
                                                AudioObject& tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Stored before the fault check, so tapDescriptions() also shows the attempts that failed.
  tapDescriptions_.push_back(description);
  if (const auto status = fault("create-tap")) {
    record("create-tap failed");
    tap = 0;
    return *status;
  }
  // Taps and devices draw from the same counter, so their ids never coincide.
  tap = nextObject_++;
  taps_[tap] = description;
  record("create-tap " + std::to_string(tap));
  return 0;
}

AudioStatus SimulatedPlatform::tapFormat(AudioObject tap, StreamFormat& format) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto status = fault("tap-format")) return *status;
  if (taps_.count(tap) == 0) return 0x21746170;  // '!tap'
  format = format_;
  return 0;
}

AudioStatus SimulatedPlatform::createAggregateDevice(const AggregateDeviceDescription& description,
                                                     AudioObject& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  deviceDescriptions_.push_back(description);
  if (const auto status = fault("create-device")) {
    record("create-device failed");
    device = 0;
    return *status;
  }
  // Links the device to the tap whose uuid one of its sub-taps names. If none matches, tap stays 0
  // and the device is created all the same.
  AudioObject tap = 0;
  for (const auto& entry : taps_) {
    for (const SubTapDescription& sub : description.taps)
      if (sub.uid == entry.second.uuid) tap = entry.first;
  }
  device = nextObject_++;
  devices_[device].tap = tap;
  record("create-device " + std::to_string(device));
  return 0;
}

AudioStatus SimulatedPlatform::createIOProc(AudioObject device, IOBlock block, void* context,
                                            IOProcHandle& proc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto status = fault("create-io")) {
    record("create-io failed");
    proc = nullptr;
    return *status;
  }
  const auto found = devices_.find(device);
  // A device holds one IO proc at a time; a second is refused until destroyIOProc clears the
  // first.
  if (found == devices_.end() || found->second.proc != nullptr) return 0x21646576;  // '!dev'
  proc = reinterpret_cast<IOProcHandle>(nextProc_++);
  found->second.proc = proc;
  found->second.block = block;
  found->second.context = context;
  ++liveProcs_;
  record("create-io " + procName(proc) + " on " + std::to_string(device));
  return 0;
}

AudioStatus SimulatedPlatform::startDevice(AudioObject device, IOProcHandle proc) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto status = fault("start")) {
    record("start failed");
    return *status;
  }
  const auto found = devices_.find(device);
  if (found == devices_.end() || found->second.proc != proc) return 0x21646576;
  // Starting a running device succeeds without a second thread or a journal entry.
  if (found->second.running) return 0;
  found->second.running = true;
  started_ = true;
  // The new thread first waits for mutex_, held here, so it can't look at the device before this
  // call has finished setting it up.
  found->second.thread = std::thread(&SimulatedPlatform::runDevice, this, device);
  record("start " + std::to_string(device));
  return 0;
}

// Expects the lock held and returns with it held, but releases it in between, so callers can't
// assume that other state stayed unchanged. It must not run on the device's own thread, which
// would be joining itself.
void SimulatedPlatform::stopThread(std::unique_lock<std::mutex>& lock, AudioObject device) {
  const auto found = devices_.find(device);
  if (found == devices_.end()) return;
  found->second.running = false;
  // Moved out of the map entry so that the join needs no access to the entry while the mutex is
  // free.
  std::thread thread = std::move(found->second.thread);
  wake_.notify_all();
  if (thread.joinable()) {
    // runDevice needs the mutex to see running turn false and to leave its loop; joining with it
    // held would deadlock.
    lock.unlock();
    thread.join();
    lock.lock();
  }
}

AudioStatus SimulatedPlatform::stopDevice(AudioObject device, IOProcHandle proc) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The device stops even when the call reports a failure: the simulation never lets a block
  // run against memory that its owner is about to free.
  stopThread(lock, device);
  if (const auto status = fault("stop")) {
    record("stop failed");
    return *status;
  }
  record("stop " + std::to_string(device) + " " + procName(proc));
  return 0;
}

AudioStatus SimulatedPlatform::destroyIOProc(AudioObject device, IOProcHandle proc) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto found = devices_.find(device);
  if (found == devices_.end() || found->second.proc != proc) return 0x21646576;
  if (found->second.running) stopThread(lock, device);
  found->second.proc = nullptr;
  --liveProcs_;
  record("destroy-io " + procName(proc));
  // The fault is consulted after the removal, so an injected failure changes only the returned
  // status. The create calls do the opposite: a fault there leaves no object.
  if (const auto status = fault("destroy-io")) return *status;
  return 0;
}

AudioStatus SimulatedPlatform::destroyAggregateDevice(AudioObject device) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto found = devices_.find(device);
  if (found == devices_.end()) return 0x21646576;
  stopThread(lock, device);
  // A device destroyed with its IO proc still attached takes the proc along, which keeps
  // liveObjects() correct.
  if (devices_[device].proc != nullptr) --liveProcs_;
  devices_.erase(device);
  record("destroy-device " + std::to_string(device));
  if (const auto status = fault("destroy-device")) return *status;
  return 0;
}

AudioStatus SimulatedPlatform::destroyProcessTap(AudioObject tap) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (taps_.erase(tap) == 0) return 0x21746170;
  record("destroy-tap " + std::to_string(tap));
  if (const auto status = fault("destroy-tap")) return *status;
  return 0;
}

void SimulatedPlatform::runDevice(AudioObject id) {
  using Clock = std::chrono::steady_clock;
  std::vector<float> mix;
  std::vector<float> samples;
  IOBuffer buffers[kMaxChannels];
  std::uint64_t clock = 0;

  std::unique_lock<std::mutex> lock(mutex_);
  // The reference stays valid for the whole thread because destroyAggregateDevice joins it before
  // erasing the entry.
  Device& device = devices_[id];
  // Copied once at the start, so destroying the tap later doesn't change which processes are left
  // out of the mix.
  const std::vector<AudioObject> excluded =
      taps_.count(device.tap) ? taps_[device.tap].excludedProcesses : std::vector<AudioObject>{};
  auto next = Clock::now();
  const auto stopped = [&] { return !device.running; };
  while (device.running) {
    // Read anew each period, before the wait. A format set during the wait therefore reaches the
    // block one period later.
    const StreamFormat format = format_;
    const double rate = format.sampleRate > 0 ? format.sampleRate : 48000;
    // A hundredth of a second unless a period is set: 480 frames at 48000. The lower bound of 1
    // covers rates below 100, which would otherwise give no frames.
    const std::uint32_t frames =
        periodFrames_ ? periodFrames_
                      : std::max<std::uint32_t>(1, static_cast<std::uint32_t>(rate / 100));
    // Counted from the previous deadline, not from now, so small delays in waking don't add up.
    next +=
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames / rate));
    // The wait releases the mutex, which lets other calls in, and returns true as soon as
    // stopThread clears running.
    if (wake_.wait_until(lock, next, stopped)) break;
    if (stallMs_ > 0) {
      const auto until = Clock::now() + std::chrono::milliseconds(stallMs_);
      // Cleared before waiting so that one stall command delays one period. The deadline then
      // restarts from now, and the missed periods are not made up.
      stallMs_ = 0;
      if (wake_.wait_until(lock, until, stopped)) break;
      next = Clock::now();
    }
    // Catch up at most a little after a scheduling hiccup instead of bursting.
    if (Clock::now() - next > std::chrono::milliseconds(100)) next = Clock::now();
    // The thread keeps its pace while silent, but clock stands still, so the waves resume at the
    // phase where they stopped.
    if (!callbacks_) continue;

    mix.assign(frames, 0.0f);
    for (const Process& p : processes_) {
      if (std::find(excluded.begin(), excluded.end(), p.object) != excluded.end()) continue;
      for (std::uint32_t k = 0; k < frames; ++k) {
        // clock counts the frames already delivered, which carries each sine on from the previous
        // block without a jump at the boundary.
        mix[k] += static_cast<float>(p.amplitude *
                                     std::sin(kTwoPi * p.frequency * double(clock + k) / rate));
      }
    }
    clock += frames;

    // A stereo mix: the first two channels carry it, any further channel is silent.
    const std::uint32_t channels = std::min(format.channelsPerFrame, kMaxChannels);
    const bool interleaved = (format.formatFlags & kFormatFlagIsNonInterleaved) == 0;
    samples.assign(std::size_t(frames) * std::max<std::uint32_t>(channels, 1), 0.0f);
    IOBufferList list{0, buffers};
    // One non-interleaved channel has the same memory layout as one interleaved channel, so both
    // take this branch. At 480 frames in stereo the buffer holds 960 samples, 3840 bytes.
    if (interleaved || channels <= 1) {
      for (std::uint32_t k = 0; k < frames; ++k)
        for (std::uint32_t c = 0; c < channels && c < 2; ++c) samples[k * channels + c] = mix[k];
      buffers[0] =
          IOBuffer{channels, static_cast<std::uint32_t>(samples.size() * 4), samples.data()};
      list.numberBuffers = 1;
    } else {
      for (std::uint32_t c = 0; c < channels; ++c) {
        // The planes lie one after another in samples: at 480 frames, channel 1 starts at sample
        // 480, and each buffer is 1920 bytes.
        float* plane = samples.data() + std::size_t(c) * frames;
        if (c < 2) std::copy(mix.begin(), mix.end(), plane);
        buffers[c] = IOBuffer{1, frames * 4, plane};
      }
      list.numberBuffers = channels;
    }

    // Copied under the mutex, which is then released so that the block doesn't hold up other
    // threads' calls for as long as it runs.
    const IOBlock block = device.block;
    void* const context = device.context;
    lock.unlock();
    // Raised only around the block: the mixing above may allocate and lock without counting as
    // real-time code. The buffers are reused next period, so a block must copy what it wants to
    // keep.
    tInsideIOBlock = true;
    block(context, &list);
    tInsideIOBlock = false;
    lock.lock();
  }
}

}  // namespace orvel
