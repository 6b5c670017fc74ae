#pragma once

#include <miniaudio.h>

#include <vector>

namespace orvel {

// A copy of the library's device records: the library's own are valid only until the next
// enumeration on the context, and the enumeration runs on a thread of its own.
struct DeviceLists {
  std::vector<ma_device_info> playback;
  std::vector<ma_device_info> capture;
};

// Enumerates on `context` into `lists`; false when the library cannot, with its reason in
// `why` when given.
inline bool readDevices(ma_context& context, DeviceLists& lists, ma_result* why = nullptr) {
  ma_device_info* playback = nullptr;
  ma_uint32 playbackCount = 0;
  ma_device_info* capture = nullptr;
  ma_uint32 captureCount = 0;
  const ma_result result =
      ma_context_get_devices(&context, &playback, &playbackCount, &capture, &captureCount);
  if (why != nullptr) *why = result;
  if (result != MA_SUCCESS) return false;
  lists.playback.assign(playback, playback + playbackCount);
  lists.capture.assign(capture, capture + captureCount);
  return true;
}

}  // namespace orvel
