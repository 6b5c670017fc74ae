#include "audio_backend.h"

#include <cstdint>
#include <cstring>

#if defined(MA_SUPPORT_PULSEAUDIO)
#include <pulse/pulseaudio.h>
#endif

namespace orvel {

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

#if defined(MA_SUPPORT_PULSEAUDIO)
namespace {

// Runs `loop` until `operation` is done or `deadline` (libpulse's clock) has passed. An
// operation still running then is cancelled, so that nothing answers it once the device's own
// thread runs the loop.
bool finish(pa_mainloop* loop, pa_operation* operation, pa_usec_t deadline) {
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    const pa_usec_t now = pa_rtclock_now();
    if (now >= deadline || pa_mainloop_prepare(loop, static_cast<int>(deadline - now)) < 0 ||
        pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
      pa_operation_cancel(operation);
      break;
    }
  }
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_unref(operation);
  return done;
}

// Whether the server is PipeWire's PulseAudio server, which names itself so.
void noteServer(pa_context*, const pa_server_info* info, void* onPipeWire) {
  if (info != nullptr && info->server_name != nullptr) {
    *static_cast<bool*>(onPipeWire) = std::strstr(info->server_name, "PipeWire") != nullptr;
  }
}

// Whether the server that `context` is connected to answered, by `deadline`, that it is
// PipeWire's. `unanswered` is what to assume when it did not.
bool askOnPipeWire(pa_mainloop* loop, pa_context* context, pa_usec_t deadline, bool unanswered) {
  bool pipeWire = unanswered;
  pa_operation* asking = pa_context_get_server_info(context, noteServer, &pipeWire);
  if (asking == nullptr || !finish(loop, asking, deadline)) return unanswered;
  return pipeWire;
}

pa_usec_t deadlineAfter(std::chrono::milliseconds limit) {
  return pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC;
}

}  // namespace
#endif

bool onPipeWire(ma_context& context, std::chrono::milliseconds limit) {
#if defined(MA_SUPPORT_PULSEAUDIO)
  if (context.backend != ma_backend_pulseaudio) return false;
  auto* loop = static_cast<pa_mainloop*>(context.pulse.pMainLoop);
  auto* server = static_cast<pa_context*>(context.pulse.pPulseContext);
  if (loop == nullptr || server == nullptr) return false;
  return askOnPipeWire(loop, server, deadlineAfter(limit), false);
#else
  (void)context;
  (void)limit;
  return false;
#endif
}

void tuneDeviceStream(ma_device& device, std::chrono::milliseconds period,
                      std::chrono::milliseconds limit) {
#if defined(MA_SUPPORT_PULSEAUDIO)
  // Only playback streams: a microphone, or a sink's monitor, delivers whatever the source
  // produced as soon as it has it, so its wakeups follow the source and not these attributes.
  if (device.pContext == nullptr || device.pContext->backend != ma_backend_pulseaudio ||
      device.type != ma_device_type_playback) {
    return;
  }
  auto* loop = static_cast<pa_mainloop*>(device.pulse.pMainLoop);
  auto* stream = static_cast<pa_stream*>(device.pulse.pStreamPlayback);
  auto* context = static_cast<pa_context*>(device.pulse.pPulseContext);
  if (loop == nullptr || stream == nullptr || context == nullptr) return;
  const pa_usec_t deadline = deadlineAfter(limit);
  // PipeWire's server sizes its graph's cycle from the request when the stream is created and
  // keeps its own split of the target, so there a changed target would only add to the buffer.
  if (askOnPipeWire(loop, context, deadline, true)) return;
  const pa_sample_spec* spec = pa_stream_get_sample_spec(stream);
  const pa_buffer_attr* opened = pa_stream_get_buffer_attr(stream);
  if (spec == nullptr || opened == nullptr) return;
  // With its latency adjusted, the server splits an output's target length into the sink's
  // own latency and twice the minimum request, and takes half of what is left after the two
  // requests for the sink: one period asked for, with the request left to it (a quarter of
  // the target), gives a 5 ms sink and 5 ms requests. The sink is then filled every 5 ms,
  // and each fill wakes this stream with a request and a microphone on the sink's monitor with
  // data: the messages between the process and the server, not the samples, are what the CPU
  // goes to. A 16 ms sink wakes them every 16 ms instead. Each fill still asks for all it
  // took at once, so a small minimum request adds no wakeups; it only keeps the target short:
  // with 2 ms requests the server queues 36 ms, where 8 ms requests made it queue 48 ms and
  // put a few bursts a frame later on their way to the monitor. The output passes requests on
  // as they come (see open()), so no period of the library's own delays the audio either.
  const auto periodUs = static_cast<pa_usec_t>(period.count()) * PA_USEC_PER_MSEC;
  const auto request = static_cast<std::uint32_t>(pa_usec_to_bytes(periodUs / 10, spec));
  const auto sink = static_cast<std::uint32_t>(pa_usec_to_bytes(periodUs * 4 / 5, spec));
  if (request == 0 || sink == 0) return;
  pa_buffer_attr wanted = *opened;
  wanted.minreq = request;
  wanted.tlength = 2 * (sink + request);
  wanted.prebuf = static_cast<std::uint32_t>(-1);
  if (wanted.maxlength < wanted.tlength) wanted.maxlength = wanted.tlength;
  pa_operation* operation = pa_stream_set_buffer_attr(stream, &wanted, nullptr, nullptr);
  if (operation == nullptr) return;
  finish(loop, operation, deadline);
#else
  (void)device;
  (void)period;
  (void)limit;
#endif
}

}  // namespace orvel
