#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel {

// Every platform service that the system-sound mode touches, and nothing else. On macOS
// these are the Core Audio process-tap, aggregate-device and IO-proc calls plus libproc's
// parent lookup; elsewhere an implementation says "not available" or simulates them.
// The types below are this program's own plain records; an implementation translates them.

using AudioStatus = std::int32_t;   // the platform's status code; 0 is success
using AudioObject = std::uint32_t;  // 0 means "no object"
using IOProcHandle = void*;         // null means "no IO proc"

// The tap's stream format, as read from the tap.
struct StreamFormat {
  double sampleRate = 0;
  std::uint32_t formatId = 0;  // 'lpcm' for linear PCM
  std::uint32_t formatFlags = 0;
  std::uint32_t bytesPerPacket = 0;
  std::uint32_t framesPerPacket = 0;
  std::uint32_t bytesPerFrame = 0;
  std::uint32_t channelsPerFrame = 0;
  std::uint32_t bitsPerChannel = 0;
};

constexpr std::uint32_t kLinearPcmFormat = 0x6c70636d;  // 'lpcm'
constexpr std::uint32_t kFormatFlagIsFloat = 1u << 0;
constexpr std::uint32_t kFormatFlagIsNonInterleaved = 1u << 5;

// A stereo mix of every process except the listed process objects.
struct TapDescription {
  std::vector<AudioObject> excludedProcesses;
  std::string name;
  std::string uuid;
  bool isPrivate = false;
  int muteBehavior = 0;  // 0: the tapped sound keeps playing on the output devices
};

struct SubTapDescription {
  std::string uid;
  bool driftCompensation = false;
};

struct AggregateDeviceDescription {
  std::string name;
  std::string uid;
  bool isPrivate = false;
  bool isStacked = false;
  bool tapAutoStart = false;
  std::vector<std::string> subDevices;
  std::vector<SubTapDescription> taps;
};

// One buffer of an IO callback's input; laid out like the platform's own buffer record so
// that an implementation can hand its list through without copying.
struct IOBuffer {
  std::uint32_t numberChannels;
  std::uint32_t dataByteSize;
  void* data;
};

struct IOBufferList {
  std::uint32_t numberBuffers;
  const IOBuffer* buffers;
};

// Called on the device's real-time IO thread; input may be null.
using IOBlock = void (*)(void* context, const IOBufferList* input);

class SystemSoundPlatform {
 public:
  virtual ~SystemSoundPlatform() = default;

  // The operating system offers process taps (macOS 14.2 or later).
  virtual bool processTapsAvailable() = 0;

  // Process object list of the system object: byte size, then the ids (byteSize in and out).
  virtual AudioStatus processObjectListSize(std::uint32_t& byteSize) = 0;
  virtual AudioStatus processObjectList(std::uint32_t& byteSize, AudioObject* ids) = 0;
  // The pid of one audio process object.
  virtual AudioStatus processPid(AudioObject process, std::int32_t& pid) = 0;
  // The parent pid of a pid; false when the lookup failed (the process is gone).
  virtual bool parentPid(std::int32_t pid, std::int32_t& parent) = 0;

  // A new random UUID in its string form.
  virtual std::string newUuid() = 0;

  virtual AudioStatus createProcessTap(const TapDescription& description, AudioObject& tap) = 0;
  virtual AudioStatus tapFormat(AudioObject tap, StreamFormat& format) = 0;
  virtual AudioStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                            AudioObject& device) = 0;
  virtual AudioStatus createIOProc(AudioObject device, IOBlock block, void* context,
                                   IOProcHandle& proc) = 0;
  virtual AudioStatus startDevice(AudioObject device, IOProcHandle proc) = 0;
  // Once this returns, the IO block is no longer invoked.
  virtual AudioStatus stopDevice(AudioObject device, IOProcHandle proc) = 0;
  virtual AudioStatus destroyIOProc(AudioObject device, IOProcHandle proc) = 0;
  virtual AudioStatus destroyAggregateDevice(AudioObject device) = 0;
  virtual AudioStatus destroyProcessTap(AudioObject tap) = 0;
};

}  // namespace orvel
