/*
 * Declares a platform with no fields of its own: its calls share no state and need no order, and
 * an instance owns nothing to release.
 */
#pragma once

#include "system_sound_platform.h"

namespace orvel {

// The platform layer of a Linux machine: it has no process taps, so the mode reports itself
// unsupported; the parent lookup reads /proc.
class LinuxPlatform final : public SystemSoundPlatform {
 public:
  bool processTapsAvailable() override;
  AudioStatus processObjectListSize(std::uint32_t& byteSize) override;
  // Both list calls set byteSize to 0, whatever size was passed in, and ids is not touched.
  AudioStatus processObjectList(std::uint32_t& byteSize, AudioObject* ids) override;
  AudioStatus processPid(AudioObject process, std::int32_t& pid) override;
  bool parentPid(std::int32_t pid, std::int32_t& parent) override;
  std::string newUuid() override;
  AudioStatus createProcessTap(const TapDescription& description, AudioObject& tap) override;
  // Fails with format unchanged, so check the status before reading it.
  AudioStatus tapFormat(AudioObject tap, StreamFormat& format) override;
  AudioStatus createAggregateDevice(const AggregateDeviceDescription& description,
                                    AudioObject& device) override;
  // Neither block nor context is kept, so the block is never called.
  AudioStatus createIOProc(AudioObject device, IOBlock block, void* context,
                           IOProcHandle& proc) override;
  AudioStatus startDevice(AudioObject device, IOProcHandle proc) override;
  AudioStatus stopDevice(AudioObject device, IOProcHandle proc) override;
  AudioStatus destroyIOProc(AudioObject device, IOProcHandle proc) override;
  AudioStatus destroyAggregateDevice(AudioObject device) override;
  AudioStatus destroyProcessTap(AudioObject tap) override;
};

}  // namespace orvel
