/*
 * Answers tap, device and callback requests with one fixed failure status, so nothing is created
 * here and no state is kept between calls. Results that name an object, a handle or a size are
 * first set to zero or null, which leaves the caller nothing stale to use. Only the parent lookup
 * does real work.
 */
#include "linux_platform.h"

#include "proc_parent.h"

namespace orvel {
namespace {

// What the audio hardware layer answers for an operation it does not offer ('unop').
constexpr AudioStatus kUnsupportedOperation = 0x756e6f70;

}  // namespace

bool LinuxPlatform::processTapsAvailable() {
  return false;
}

AudioStatus LinuxPlatform::processObjectListSize(std::uint32_t& byteSize) {
  byteSize = 0;
  return kUnsupportedOperation;
}

// The array is never written; the size of zero tells the caller that no entry in it is valid.
AudioStatus LinuxPlatform::processObjectList(std::uint32_t& byteSize, AudioObject*) {
  byteSize = 0;
  return kUnsupportedOperation;
}

// Leaves pid as the caller set it, so only the status shows that there is no answer.
AudioStatus LinuxPlatform::processPid(AudioObject, std::int32_t&) {
  return kUnsupportedOperation;
}

// False for a pid below 1 or an unreadable record, with parent left unchanged.
bool LinuxPlatform::parentPid(std::int32_t pid, std::int32_t& parent) {
  return procParentPid(pid, parent);
}

// Without taps no tap or device is ever described, so no UUID is ever needed.
std::string LinuxPlatform::newUuid() {
  return "";
}

AudioStatus LinuxPlatform::createProcessTap(const TapDescription&, AudioObject& tap) {
  tap = 0;
  return kUnsupportedOperation;
}

AudioStatus LinuxPlatform::tapFormat(AudioObject, StreamFormat&) {
  return kUnsupportedOperation;
}

AudioStatus LinuxPlatform::createAggregateDevice(const AggregateDeviceDescription&,
                                                 AudioObject& device) {
  device = 0;
  return kUnsupportedOperation;
}

AudioStatus LinuxPlatform::createIOProc(AudioObject, IOBlock, void*, IOProcHandle& proc) {
  proc = nullptr;
  return kUnsupportedOperation;
}

AudioStatus LinuxPlatform::startDevice(AudioObject, IOProcHandle) {
  return kUnsupportedOperation;
}
AudioStatus LinuxPlatform::stopDevice(AudioObject, IOProcHandle) {
  return kUnsupportedOperation;
}
AudioStatus LinuxPlatform::destroyIOProc(AudioObject, IOProcHandle) {
  return kUnsupportedOperation;
}
AudioStatus LinuxPlatform::destroyAggregateDevice(AudioObject) {
  return kUnsupportedOperation;
}
AudioStatus LinuxPlatform::destroyProcessTap(AudioObject) {
  return kUnsupportedOperation;
}

}  // namespace orvel
