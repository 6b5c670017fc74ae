/*
 * Fills an AudioBackend with callbacks that let a context start, find nothing and stop again. Both
 * ways to reach a device, asking for its details and opening it, are refused with MA_NO_DEVICE.
 */
#include "no_device_backend.h"

namespace orvel::test {

namespace {

ma_result contextInit(ma_context*, const ma_context_config*, ma_backend_callbacks*) {
  return MA_SUCCESS;
}

ma_result contextUninit(ma_context*) {
  return MA_SUCCESS;
}

// Reports nothing: the machine has no microphones and no outputs.
ma_result enumerateDevices(ma_context*, ma_enum_devices_callback_proc, void*) {
  return MA_SUCCESS;
}

ma_result deviceInfo(ma_context*, ma_device_type, const ma_device_id*, ma_device_info*) {
  return MA_NO_DEVICE;
}

// Needed besides the empty enumeration: a caller can open a default device without having listed
// any.
ma_result deviceInit(ma_device*, const ma_device_config*, ma_device_descriptor*,
                     ma_device_descriptor*) {
  return MA_NO_DEVICE;
}

}  // namespace

AudioBackend noDeviceBackend() {
  AudioBackend backend;
  // miniaudio consults the custom callbacks only for this backend.
  backend.backend = ma_backend_custom;
  backend.custom.onContextInit = contextInit;
  backend.custom.onContextUninit = contextUninit;
  backend.custom.onContextEnumerateDevices = enumerateDevices;
  backend.custom.onContextGetDeviceInfo = deviceInfo;
  backend.custom.onDeviceInit = deviceInit;
  return backend;
}

}  // namespace orvel::test
