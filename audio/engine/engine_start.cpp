/*
 * Brings a requested set of microphones and outputs into operation and sets the frame clock going.
 * Engine::start opens each device in turn, clears what they counted meanwhile, waits until all of
 * them call back steadily, and only then sets the generation and the first tick. The order
 * matters: the hand-over window needs counts taken after the wait, and the first tick's time is
 * worked out from that window. A failure at any step runs stop() and passes the exception on.
 */
#include <chrono>
#include <set>
#include <stdexcept>

#include "clock.h"
#include "device_key.h"
#include "diagnostic_log.h"
#include "endpoint_closer.h"
#include "engine.h"
#include "engine_log.h"

namespace orvel {

namespace {

constexpr std::int64_t kReadyTimeoutNs = 4'000'000'000;
// Even devices that are steady at once are watched this long; ten callbacks at 20 ms would take
// only about 200 ms.
constexpr std::int64_t kReadyMinimumNs = 500'000'000;
constexpr std::uint64_t kReadyCallbacks = 10;
constexpr std::int64_t kReadyFreshMs = 249;
constexpr std::chrono::milliseconds kPeriod{20};

// A set drops repeats, so {a, b, a} shrinks from three to two and is refused.
bool distinct(const std::vector<std::string>& ids) {
  return std::set<std::string>(ids.begin(), ids.end()).size() == ids.size();
}

// The count alone would accept a device that ran and then fell silent, so the last callback must
// also be recent and no failure flagged.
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
    // The order of the request becomes the order of the sample arrays in each frames event, and
    // the index used for per-microphone counts.
    for (const auto& id : inputIds) inputs.push_back(open(id, true));
    for (const auto& id : outputIds) outputs.push_back(open(id, false));

    // What the first devices captured while the others opened is not part of the timeline.
    for (auto& endpoint : inputs) {
      endpoint->ring.flush();
      endpoint->failed.store(false);
      // Zeroed after the last device opened, so the ten callbacks steady() asks for are all made
      // with the whole set running.
      endpoint->callbacks.store(0);
      endpoint->handOvers.store(0);
      endpoint->capturedSamples.store(0);
    }
    for (auto& endpoint : outputs) {
      endpoint->failed.store(false);
      endpoint->callbacks.store(0);
    }
    waitUntilReady();

    // Read into a local first: a missing or mistyped value throws before the member changes. A
    // non-empty generation is what lets tick() run.
    const auto label = request.at("generation").get<std::string>();
    generation = label;
    firstSample = 0;
    const HandOverWindow::Counts sinceReady = delivered();
    // Has to precede firstTickAfter, which reads the largest hand-over. At 480 samples the start
    // delay is 1920 samples, or 80 ms, less one 20 ms period when the callbacks run on this
    // thread.
    handOverSizes_.reset(sinceReady, sinceReady, inputs.size());
    logHandOvers(handOverSizes_.largest(), backlogLimitsFor(handOverSizes_.largest()));
    shortUntil_ = 0;
    catchingUp_ = CatchingUp::no;
    filling_ = false;
    nextTick = firstTickAfter(steadyNowNs(), startDelayNs());
  } catch (...) {
    stop();
    throw;
  }
}

// Looks at every device about every 20 ms and returns on the first pass that finds them all
// steady. Readiness is tested before the deadline, so a set that settles on the last pass still
// succeeds.
void Engine::waitUntilReady() {
  const std::int64_t begin = steadyNowNs();
  const std::int64_t deadline = begin + kReadyTimeoutNs;
  for (;;) {
    bool ready = steadyNowNs() - begin >= kReadyMinimumNs;
    for (const auto& endpoint : inputs) ready = ready && steady(*endpoint);
    for (const auto& endpoint : outputs) ready = ready && steady(*endpoint);
    // Flushed on every pass, the successful one included, so nothing captured during the wait
    // reaches the timeline and its backlog builds up from empty during the start delay.
    for (auto& endpoint : inputs) endpoint->ring.flush();
    if (ready) return;
    if (steadyNowNs() >= deadline) {
      throw std::runtime_error(
          "This device combination cannot keep every microphone and earpiece active. Try USB "
          "headsets or different Bluetooth hardware.");
    }
    // Not a plain sleep: where the backend runs callbacks on this thread, pause() dispatches them,
    // and without that the counters awaited here would never rise.
    pause(std::chrono::milliseconds(20));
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
  // Copied because the lists end with this function, while the configuration below points at the
  // endpoint's own copy.
  endpoint->nativeId = match->id;
  endpoint->context = context_;

  ma_device_config config =
      ma_device_config_init(input ? ma_device_type_capture : ma_device_type_playback);
  // The frame arithmetic counts at 24 kHz: 480 samples make one 20 ms frame.
  config.sampleRate = 24000;
  config.periodSizeInMilliseconds = static_cast<ma_uint32>(kPeriod.count());
  // The endpoint takes whatever the device hands over: a period of the library's own between
  // the device and the ring would only add up to a period of latency each way.
  config.noFixedSizedCallback = MA_TRUE;
  // An output's callback writes every frame it is given, at a gain of at most one, of samples
  // that came from 16 bits: the library's silencing before it and clipping after it would only
  // go over the same buffer again on the device's thread.
  config.noPreSilencedOutputBuffer = MA_TRUE;
  config.noClip = MA_TRUE;
  config.dataCallback = Endpoint::audio;
  config.notificationCallback = Endpoint::notification;
  // A raw pointer to the endpoint, so its address must not change; moving the unique_ptr into the
  // engine's lists leaves it in place.
  config.pUserData = endpoint.get();
  if (input) {
    config.capture.pDeviceID = &endpoint->nativeId;
  } else {
    config.playback.pDeviceID = &endpoint->nativeId;
  }
  config.capture.format = ma_format_f32;
  config.capture.channels = 1;
  config.capture.shareMode = ma_share_mode_shared;
  config.playback.format = ma_format_f32;
  config.playback.channels = 1;
  config.playback.shareMode = ma_share_mode_shared;

  // The backend bounds its own waits for the device's server.
  const ma_result init = ma_device_init(endpoint->context.get(), &config, &endpoint->device);
  if (init != MA_SUCCESS) {
    ORVEL_LOG("device", "cannot open %s: %s", id.c_str(), ma_result_description(init));
    throw std::runtime_error("Cannot open selected device (" +
                             std::to_string(static_cast<int>(init)) + "): " + id);
  }
  endpoint->opened = true;
  logOpened(*endpoint);
  if (const ma_result started = ma_device_start(&endpoint->device); started != MA_SUCCESS) {
    ORVEL_LOG("device", "cannot start %s: %s", id.c_str(), ma_result_description(started));
    // The device is already initialised, so it goes through closeEndpoints, which takes a list.
    // The move leaves endpoint empty, which is why the message uses id.
    std::vector<std::unique_ptr<Endpoint>> closing;
    closing.push_back(std::move(endpoint));
    closeEndpoints(std::move(closing));
    throw std::runtime_error("Cannot start selected device: " + id);
  }
  return endpoint;
}

}  // namespace orvel
