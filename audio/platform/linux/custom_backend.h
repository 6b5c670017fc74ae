// What the device backends of this folder share in how they sit behind miniaudio's
// custom-backend interface. Each backend is one set of ma_backend_callbacks over one sound
// server's protocol; its onContextInit keeps the state of its one connection and loop in
// ma_context::pUserData (the engine creates production contexts with no user data of its
// own), and its onContextUninit frees it. Devices are asynchronous to miniaudio (no data
// loop): the server's callbacks hand each buffer to ma_device_handle_backend_data_callback on
// whichever thread runs the backend's one loop.
#pragma once

#include <miniaudio.h>

#include <cstring>
#include <string>

#include "server_limits.h"

namespace orvel::platform {

template <class State>
State& contextState(ma_context* context) {
  return *static_cast<State*>(context->pUserData);
}

// Tells the device's owner that the device stopped or was rerouted, on whatever thread
// notices. Real-time safe: builds a record on the stack and calls the owner's callback.
inline void notifyDevice(ma_device* device, ma_device_notification_type type) noexcept {
  if (device->onNotification == nullptr) return;
  ma_device_notification notification{};
  notification.pDevice = device;
  notification.type = type;
  device->onNotification(&notification);
}

// Writes `text` into a device record's identifier or name field, cut to fit and always
// terminated.
inline void copyField(char* field, std::size_t capacity, const std::string& text) {
  const std::size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

}  // namespace orvel::platform
