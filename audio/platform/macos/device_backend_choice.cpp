#include "audio_backend.h"

namespace orvel {

// Core Audio through miniaudio's own backend: the platform's one device service.
AudioBackend platformAudioBackend() {
  AudioBackend choice;
  choice.backend = ma_backend_coreaudio;
  return choice;
}

}  // namespace orvel
