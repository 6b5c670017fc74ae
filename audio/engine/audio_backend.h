#pragma once

#include <miniaudio.h>

#include <chrono>
#include <memory>

namespace orvel {

// Which of miniaudio's backends the engine's context is created over. Production uses
// platformAudioBackend(); tests may hand in a custom backend of their own.
struct AudioBackend {
  ma_backend backend = ma_backend_null;
  // Used only when backend is ma_backend_custom.
  ma_backend_callbacks custom{};
  void* customUserData = nullptr;
};

// Core Audio on macOS; the PulseAudio sound server elsewhere. The library defaults apply to
// everything else, so nothing outside the build chooses the backend.
AudioBackend platformAudioBackend();

// A library context, owned jointly by the engine and by every device opened on it: a device
// that is still being opened or closed on a thread of its own keeps the context it uses alive
// after the engine moved on to a new one. The last owner uninitialises it.
using SharedContext = std::shared_ptr<ma_context>;

// A new context over `backend`; nullptr when the library cannot create one. Over a sound
// server this connects to it and waits for its answer.
SharedContext createContext(const AudioBackend& backend);

// False when the context's connection to its sound server is gone (the server died or
// restarted): what it enumerates is then no longer the server's, and a new context has to be
// created. True for backends that hold no such connection.
bool contextConnected(const ma_context& context);

// Whether the context's sound server is PipeWire's PulseAudio server. Runs the context's main
// loop on the calling thread, so it must not run beside anything else that uses the context;
// waits for the server at most `limit`, and is false when it did not answer in time or the
// backend holds no such server.
bool onPipeWire(ma_context& context, std::chrono::milliseconds limit);

// Gives an opened output's server stream buffer attributes that wake the server, the device
// and a microphone on the output's monitor less often than the defaults, without delaying the
// audio on its way to the sink; `period` is the device's period. Runs the device's main loop
// on the calling thread, so it may only be called between ma_device_init and ma_device_start,
// while the device's own thread still waits to be started. Waits for the server at most
// `limit`; a stream the server did not answer in time keeps the attributes it was opened with.
// Nothing to do on backends without such a stream.
void tuneDeviceStream(ma_device& device, std::chrono::milliseconds period,
                      std::chrono::milliseconds limit);

}  // namespace orvel
