#pragma once

#include <miniaudio.h>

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

}  // namespace orvel
