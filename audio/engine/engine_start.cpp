#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "bounded_call.h"
#include "clock.h"
#include "device_key.h"
#include "endpoint_closer.h"
#include "engine.h"

namespace orvel {

namespace {

constexpr std::int64_t kReadyTimeoutNs = 4'000'000'000;
constexpr std::int64_t kReadyMinimumNs = 500'000'000;
constexpr std::uint64_t kReadyCallbacks = 10;
constexpr std::int64_t kReadyFreshMs = 249;
constexpr std::int64_t kFirstTickDelayNs = 80'000'000;
// Opening and starting one device: the server sets up a stream and answers in milliseconds.
constexpr std::chrono::milliseconds kOpenLimit{3000};
constexpr std::chrono::milliseconds kPeriod{20};
// What an output on PipeWire is created with instead of the period; see open().
constexpr std::chrono::milliseconds kPipeWireOutputTarget{43};
// The server answers a change of buffer attributes, or what it is, in milliseconds too.
constexpr std::chrono::milliseconds kTuneLimit{1000};

// What the opening thread hands back, once it finished in time.
struct Opening {
  std::unique_ptr<Endpoint> endpoint;
  ma_result init = MA_ERROR;
  ma_result start = MA_ERROR;
};

bool distinct(const std::vector<std::string>& ids) {
  return std::set<std::string>(ids.begin(), ids.end()).size() == ids.size();
}

bool steady(const Endpoint& endpoint) {
  return endpoint.callbacks.load() >= kReadyCallbacks &&
         steadyNowMs() - endpoint.lastCallbackMs.load() <= kReadyFreshMs && !endpoint.failed.load();
}

}  // namespace

void Engine::start(const nlohmann::json& request) {
  try {
    stop();
    const auto inputIds = request.at("inputs").get<std::vector<std::string>>();
    const auto outputIds = request.at("outputs").get<std::vector<std::string>>();
    if (inputIds.empty() || inputIds.size() > 8 || outputIds.size() > 8 || !distinct(inputIds) ||
        !distinct(outputIds)) {
      throw std::runtime_error("Select one to eight distinct microphones and up to eight outputs.");
    }
    for (const auto& id : inputIds) inputs.push_back(open(id, true));
    for (const auto& id : outputIds) outputs.push_back(open(id, false));

    // What the first devices captured while the others opened is not part of the timeline.
    for (auto& endpoint : inputs) {
      endpoint->ring.flush();
      endpoint->failed.store(false);
      endpoint->callbacks.store(0);
    }
    for (auto& endpoint : outputs) {
      endpoint->failed.store(false);
      endpoint->callbacks.store(0);
    }
    waitUntilReady();

    const auto label = request.at("generation").get<std::string>();
    generation = label;
    firstSample = 0;
    nextTick = steadyNowNs() + kFirstTickDelayNs;
  } catch (...) {
    stop();
    throw;
  }
}

void Engine::waitUntilReady() {
  const std::int64_t begin = steadyNowNs();
  const std::int64_t deadline = begin + kReadyTimeoutNs;
  for (;;) {
    bool ready = steadyNowNs() - begin >= kReadyMinimumNs;
    for (const auto& endpoint : inputs) ready = ready && steady(*endpoint);
    for (const auto& endpoint : outputs) ready = ready && steady(*endpoint);
    for (auto& endpoint : inputs) endpoint->ring.flush();
    if (ready) return;
    if (steadyNowNs() >= deadline) {
      throw std::runtime_error(
          "This device combination cannot keep every microphone and earpiece active. Try USB "
          "headsets or different Bluetooth hardware.");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::unique_ptr<Endpoint> Engine::open(const std::string& id, bool input) {
  const DeviceLists lists = enumerate("Could not enumerate endpoints.");
  auto endpoint = std::make_unique<Endpoint>(id, input);
  const auto& records = input ? lists.capture : lists.playback;
  const ma_device_info* match = nullptr;
  for (const auto& record : records) {
    if (key(record.id, input) == id) {
      match = &record;
      break;
    }
  }
  if (match == nullptr) throw std::runtime_error("Selected device disconnected: " + id);
  endpoint->nativeId = match->id;
  endpoint->context = context_;

  ma_device_config config =
      ma_device_config_init(input ? ma_device_type_capture : ma_device_type_playback);
  config.sampleRate = 24000;
  config.periodSizeInMilliseconds = static_cast<ma_uint32>(kPeriod.count());
  config.dataCallback = Endpoint::audio;
  config.notificationCallback = Endpoint::notification;
  config.pUserData = endpoint.get();
  if (input) {
    config.capture.pDeviceID = &endpoint->nativeId;
    // On PulseAudio's protocol the periods only size a recording's maxlength: the server
    // hands a recording on a period at a time whatever the maxlength, and keeps at most the
    // maxlength of it while its own main loop is held up; anything older is dropped from the
    // middle of the audio. The default three periods (60 ms) are lost to a loaded machine's
    // stall of the server; half a second covers the longest stall the frame clock rides out
    // without resynchronising (a backlog of 240 ms) and costs memory, not latency.
    constexpr ma_uint32 kCapturePeriods = 25;
    config.periods = kCapturePeriods;
  } else {
    config.playback.pDeviceID = &endpoint->nativeId;
  }
  config.capture.format = ma_format_f32;
  config.capture.channels = 1;
  config.capture.shareMode = ma_share_mode_shared;
  config.playback.format = ma_format_f32;
  config.playback.channels = 1;
  config.playback.shareMode = ma_share_mode_shared;

  // Opening waits for the server. When it does not answer in time, the opening thread keeps
  // the endpoint and closes it, if it ever opens, once the library returns.
  auto opening = std::make_shared<Opening>();
  opening->endpoint = std::move(endpoint);
  const bool answered = finishesWithin(kOpenLimit, [opening, config, input]() mutable {
    Endpoint& device = *opening->endpoint;
    if (device.context->backend == ma_backend_pulseaudio ||
        device.context->backend == ma_backend_custom) {
      // With fixed-sized callbacks the library holds a whole period between the server and
      // the ring in each direction: up to 20 ms more latency, and a capture wakes the library
      // for every fragment anyway. Passed on as they come, requests and fragments cost no
      // latency, and the output can ask the server for a slower sink instead (see
      // tuneDeviceStream), which is what sets how often both devices wake.
      config.noFixedSizedCallback = MA_TRUE;
    }
    if (!input && onPipeWire(*device.context, kTuneLimit)) {
      // PipeWire's server gives an output's node a latency of a quarter of the target it is
      // created with, and runs its whole graph at the shortest latency of its nodes, rounded
      // down to a power of two at the graph's rate: a 20 ms target makes every client of the
      // graph wake every 5.3 ms. 43 ms gives the node 258 samples at 24 kHz, a 512-sample
      // (10.7 ms) cycle at PipeWire's default 48 kHz, and the server then keeps about 32 ms
      // queued instead of 15.
      config.periodSizeInMilliseconds = static_cast<ma_uint32>(kPipeWireOutputTarget.count());
    }
    opening->init = ma_device_init(device.context.get(), &config, &device.device);
    if (opening->init != MA_SUCCESS) return;
    device.opened = true;
    tuneDeviceStream(device.device, kPeriod, kTuneLimit);
    opening->start = ma_device_start(&device.device);
  });
  if (!answered) {
    context_.reset();
    throw std::runtime_error("Cannot open selected device (" + std::to_string(MA_TIMEOUT) +
                             "): " + id);
  }
  endpoint = std::move(opening->endpoint);
  if (opening->init != MA_SUCCESS) {
    throw std::runtime_error("Cannot open selected device (" +
                             std::to_string(static_cast<int>(opening->init)) + "): " + id);
  }
  if (opening->start != MA_SUCCESS) {
    std::vector<std::unique_ptr<Endpoint>> closing;
    closing.push_back(std::move(endpoint));
    closeEndpoints(std::move(closing));
    throw std::runtime_error("Cannot start selected device: " + id);
  }
  return endpoint;
}

}  // namespace orvel
