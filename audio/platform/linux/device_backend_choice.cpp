#include "audio_backend.h"
#include "diagnostic_log.h"
#include "pipewire_connection.h"
#include "pipewire_device_backend.h"
#include "pulse_device_backend.h"

namespace orvel {

namespace {

// How long a PipeWire daemon may take to answer before the PulseAudio protocol is used: one
// that runs answers a connection and a round trip within milliseconds, and where there is
// none the connection is refused at once.
constexpr std::chrono::milliseconds kPipeWireProbeLimit{1000};

// PipeWire's own protocol where a PipeWire daemon answers on its socket; the PulseAudio
// protocol otherwise (PulseAudio desktops, and sandboxes that pass only the PulseAudio
// socket). Chosen each time a context is made, so that a daemon that appeared since the last
// one is used from the next on; the chosen backend's callbacks take the context over.
ma_result chooseAndInit(ma_context* context, const ma_context_config* config,
                        ma_backend_callbacks* callbacks) {
  const bool pipewire = platform::pipewireDaemonAnswers(kPipeWireProbeLimit);
  *callbacks = pipewire ? platform::pipewireDeviceCallbacks() : platform::pulseDeviceCallbacks();
  ORVEL_LOG("protocol", "devices: %s within %lld ms",
            pipewire ? "PipeWire's own protocol: its daemon answered"
                     : "the PulseAudio protocol: no PipeWire daemon answered",
            static_cast<long long>(kPipeWireProbeLimit.count()));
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
