#include "audio_backend.h"
#include "pulse_device_backend.h"

namespace orvel {

namespace {

// Picks the protocol each time a context is made, so that a server that appeared since the
// last one is used from the next on; the chosen backend's callbacks take over the context.
ma_result chooseAndInit(ma_context* context, const ma_context_config* config,
                        ma_backend_callbacks* callbacks) {
  *callbacks = platform::pulseDeviceCallbacks();
  return callbacks->onContextInit(context, config, callbacks);
}

}  // namespace

AudioBackend platformAudioBackend() {
  AudioBackend choice;
  choice.backend = ma_backend_custom;
  choice.custom.onContextInit = chooseAndInit;
  return choice;
}

}  // namespace orvel
