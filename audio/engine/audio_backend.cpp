#include "audio_backend.h"

namespace orvel {

AudioBackend platformAudioBackend() {
  AudioBackend choice;
#if defined(__APPLE__)
  choice.backend = ma_backend_coreaudio;
#else
  choice.backend = ma_backend_pulseaudio;
#endif
  return choice;
}

}  // namespace orvel
