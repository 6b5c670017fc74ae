// miniaudio devices over a PulseAudio-protocol server (PulseAudio itself, or PipeWire's
// pipewire-pulse), through libpulse: one loop thread and one connection per audio context,
// every device's stream on them.
#pragma once

#include <miniaudio.h>

namespace orvel::platform {

// The custom-backend callbacks; their onContextInit connects to the server the client
// library's settings name, and fails when none answers in time.
ma_backend_callbacks pulseDeviceCallbacks();

// True on the loop thread while a device's buffer is in miniaudio's and its owner's hands:
// the part of a stream callback that keeps the real-time rules (for the real-time watch).
bool insidePulseDeviceBuffer() noexcept;

}  // namespace orvel::platform
