/*
 * Initialises a miniaudio context over exactly one backend, with no fallback to another.
 */
#include "audio_backend.h"

namespace orvel {

SharedContext createContext(const AudioBackend& backend) {
  auto context = std::make_unique<ma_context>();
  ma_context_config config = ma_context_config_init();
  if (backend.backend == ma_backend_custom) {
    config.custom = backend.custom;
    config.pUserData = backend.customUserData;
  }
  const ma_backend backends[] = {backend.backend};
  // On failure the unique_ptr only frees the memory; ma_context_uninit runs solely from the
  // deleter below, for an initialised context.
  if (ma_context_init(backends, 1, &config, context.get()) != MA_SUCCESS) return nullptr;
  return SharedContext(context.release(), [](ma_context* done) {
    ma_context_uninit(done);
    delete done;
  });
}

}  // namespace orvel
