// miniaudio's custom-backend interface over PipeWire's own protocol: one connection (one
// thread loop, context and core) per audio context, the device list from its registry, and
// one stream per device, every stream's process callback on PipeWire's data thread.
#pragma once

#include <miniaudio.h>

#include <memory>

#include "pipewire_connection.h"

namespace orvel::platform {

// The callbacks of the backend. onContextInit connects (within kServerStepLimit) and keeps
// the connection in ma_context::pUserData; it fails when no PipeWire daemon answers.
// Enumeration fails once the connection broke, so that the engine makes a new context.
ma_backend_callbacks pipewireDeviceCallbacks();

// What onContextInit does after connecting, over a connection already made (the protocol
// choice's): the context takes it over. Fails when `connection` is null or its registry does
// not announce the graph in time.
ma_result initPipeWireContext(ma_context* context, std::unique_ptr<PipeWireConnection> connection);

}  // namespace orvel::platform
