#pragma once

#include <miniaudio.h>

#include <stdexcept>

namespace orvel {

// The library's current device records; valid until the next enumeration on the context.
struct DeviceLists {
  ma_device_info* playback = nullptr;
  ma_uint32 playbackCount = 0;
  ma_device_info* capture = nullptr;
  ma_uint32 captureCount = 0;
};

// Raises `failure` (each caller has its own message) when the library cannot enumerate.
inline DeviceLists enumerateDevices(ma_context& context, const char* failure) {
  DeviceLists lists;
  if (ma_context_get_devices(&context, &lists.playback, &lists.playbackCount, &lists.capture,
                             &lists.captureCount) != MA_SUCCESS) {
    throw std::runtime_error(failure);
  }
  return lists;
}

}  // namespace orvel
