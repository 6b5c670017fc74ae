#include "audio_backend.h"

namespace orvel {

AudioBackend platformAudioBackend() {
  AudioBackend choice;
  choice.backend = ma_backend_pulseaudio;
  return choice;
}

}  // namespace orvel
