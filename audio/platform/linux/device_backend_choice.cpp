#include "audio_backend.h"
#include "diagnostic_log.h"
#include "pipewire_connection.h"
#include "pipewire_device_backend.h"
#include "pulse_device_backend.h"
#include "server_limits.h"

namespace orvel {

namespace {

// PipeWire's own protocol where a PipeWire daemon answers on its socket; the PulseAudio
// protocol otherwise (PulseAudio desktops, and sandboxes that pass only the PulseAudio
// socket). Chosen each time a context is made, so that a daemon that appeared since the last
// one is used from the next on. The connection that answered is the context's own, so a
// context connects to PipeWire once; the chosen backend's callbacks take the context over.
ma_result chooseAndInit(ma_context* context, const ma_context_config* config,
                        ma_backend_callbacks* callbacks) {
  if (auto connection = platform::PipeWireConnection::connect(platform::kPipeWireAnswerLimit)) {
    ORVEL_LOG("protocol", "devices: PipeWire's own protocol: its daemon answered within %lld ms",
              static_cast<long long>(platform::kPipeWireAnswerLimit.count()));
    *callbacks = platform::pipewireDeviceCallbacks();
    return platform::initPipeWireContext(context, std::move(connection));
  }
  ORVEL_LOG("protocol",
            "devices: the PulseAudio protocol: no PipeWire daemon answered within %lld ms",
            static_cast<long long>(platform::kPipeWireAnswerLimit.count()));
  *callbacks = platform::pulseDeviceCallbacks();
  return callbacks->onContextInit(context, config, callbacks);
}

bool waitOnDeviceContext(ma_context* context, int fd, Readiness readiness,
                         std::chrono::steady_clock::time_point deadline,
                         const std::function<bool()>& done,
                         const std::function<bool()>* interrupt) {
  return platform::waitForPulseCallbacks(context, fd, readiness == Readiness::writable, deadline,
                                         done, interrupt);
}

}  // namespace

AudioBackend platformAudioBackend() {
  AudioBackend choice;
  choice.backend = ma_backend_custom;
  choice.custom.onContextInit = chooseAndInit;
  // Only the PulseAudio protocol's callbacks run on the waiting thread; PipeWire's contexts
  // answer that theirs have a thread of their own.
  choice.waitForCallbacks = waitOnDeviceContext;
  return choice;
}

}  // namespace orvel
