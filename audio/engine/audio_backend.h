#pragma once

#include <miniaudio.h>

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

}  // namespace orvel
