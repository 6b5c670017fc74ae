// miniaudio devices over a PulseAudio-protocol server (PulseAudio itself, or PipeWire's
// pipewire-pulse), through libpulse: one loop and one connection per audio context, every
// device's stream on them. The loop has no thread: it runs on whichever thread waits on the
// context (the engine's command thread between its requests and frames, a thread waiting for
// the server's answer), so the streams' callbacks run there.
#pragma once

#include <miniaudio.h>

#include <chrono>
#include <functional>

namespace orvel::platform {

// The custom-backend callbacks; their onContextInit connects to the server the client
// library's settings name, and fails when none answers in time.
ma_backend_callbacks pulseDeviceCallbacks();

// Sleeps until `fd` (unless negative) is readable (writable, with `forWriting`), `done()`
// holds or `deadline` passed, running the loop of `context` meanwhile, or until `interrupt`
// (when given) holds as the thread wakes, before the messages that woke it are dispatched.
// False, without waiting, when `context` is not one of this backend's.
bool waitForPulseCallbacks(ma_context* context, int fd, bool forWriting,
                           std::chrono::steady_clock::time_point deadline,
                           const std::function<bool()>& done,
                           const std::function<bool()>* interrupt);

// True on the thread running the loop while a device's buffer is in miniaudio's and its owner's
// hands: the part of a stream callback that keeps the real-time rules (for the real-time watch).
bool insidePulseDeviceBuffer() noexcept;

}  // namespace orvel::platform
