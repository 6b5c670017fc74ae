#include "audio_backend.h"
#include "custom_backend.h"
#include "pipewire_connection.h"
#include "pipewire_device_backend.h"

namespace orvel {

// PipeWire's own protocol when a PipeWire daemon answers on its socket; otherwise the
// PulseAudio protocol through miniaudio's backend (PulseAudio desktops, and sandboxes that
// pass only the PulseAudio socket). Chosen once, when the engine is made.
AudioBackend platformAudioBackend() {
  AudioBackend choice;
  if (platform::pipewireDaemonAnswers(platform::kServerStepLimit)) {
    choice.backend = ma_backend_custom;
    choice.custom = platform::pipewireDeviceCallbacks();
    return choice;
  }
  choice.backend = ma_backend_pulseaudio;
  return choice;
}

}  // namespace orvel
