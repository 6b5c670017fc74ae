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

SharedContext createContext(const AudioBackend& backend) {
  auto context = std::make_unique<ma_context>();
  ma_context_config config = ma_context_config_init();
  if (backend.backend == ma_backend_custom) {
    config.custom = backend.custom;
    config.pUserData = backend.customUserData;
  }
  const ma_backend backends[] = {backend.backend};
  if (ma_context_init(backends, 1, &config, context.get()) != MA_SUCCESS) return nullptr;
  return SharedContext(context.release(), [](ma_context* done) {
    ma_context_uninit(done);
    delete done;
  });
}

bool contextConnected(const ma_context& context) {
#if defined(MA_SUPPORT_PULSEAUDIO)
  if (context.backend == ma_backend_pulseaudio) {
    // libpulse's pa_context_get_state, which the library loaded; PA_CONTEXT_READY is 4. The
    // library keeps the connection's state to itself, and the state is only current after
    // the connection's main loop ran, which every enumeration does.
    using GetState = int (*)(void*);
    const auto getState = reinterpret_cast<GetState>(context.pulse.pa_context_get_state);
    constexpr int kReady = 4;
    return getState != nullptr && context.pulse.pPulseContext != nullptr &&
           getState(context.pulse.pPulseContext) == kReady;
  }
#endif
  (void)context;
  return true;
}

}  // namespace orvel
