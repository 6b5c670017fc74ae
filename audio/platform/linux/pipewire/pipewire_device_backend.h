// miniaudio's custom-backend interface over PipeWire's own protocol: one connection (one
// thread loop, context and core) per audio context, the device list from its registry, and
// one stream per device, every stream's process callback on PipeWire's data thread.
#pragma once

#include <miniaudio.h>

namespace orvel::platform {

// The callbacks of the backend. onContextInit connects (within kServerStepLimit) and keeps
// the connection in ma_context::pUserData; it fails when no PipeWire daemon answers.
// Enumeration fails once the connection broke, so that the engine makes a new context.
ma_backend_callbacks pipewireDeviceCallbacks();

}  // namespace orvel::platform
