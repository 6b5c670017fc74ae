#include "engine.h"

#include <stdexcept>
#include <utility>

#include "bounded_call.h"
#include "device_key.h"
#include "diagnostic_log.h"
#include "endpoint_closer.h"

namespace orvel {

namespace {

// How long one call into the library may wait for the sound server: connecting, enumerating,
// opening a device. A server that answers at all answers within milliseconds.
constexpr std::chrono::milliseconds kServerAnswerLimit{3000};

struct Enumeration {
  DeviceLists lists;
  bool ok = false;
  ma_result why = MA_SUCCESS;
};

}  // namespace

Engine::Engine(const AudioBackend& backend, EventSink sink)
    : backend_(backend), sink_(std::move(sink)), context_(freshContext()) {
  if (!context_) throw std::runtime_error("Native audio backend could not start.");
}

Engine::~Engine() {
  stop();
}

SharedContext Engine::freshContext() const {
  auto made = std::make_shared<SharedContext>();
  const AudioBackend backend = backend_;
  if (!finishesWithin(kServerAnswerLimit, [made, backend] { *made = createContext(backend); })) {
    return nullptr;
  }
  return *made;
}

DeviceLists Engine::enumerate(const char* failure) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!context_) context_ = freshContext();
    if (!context_) break;
    auto result = std::make_shared<Enumeration>();
    const bool answered = finishesWithin(kServerAnswerLimit, [context = context_, result] {
      result->ok = readDevices(*context, result->lists, &result->why);
    });
    if (!answered) {
      ORVEL_LOG("engine", "the sound server did not list its devices within %lld ms",
                static_cast<long long>(kServerAnswerLimit.count()));
      // The enumerating thread keeps the old context until the server lets it go.
      context_.reset();
      break;
    }
    if (result->ok) return std::move(result->lists);
    ORVEL_LOG("engine", "listing devices failed (%s): connecting afresh",
              ma_result_description(result->why));
    context_.reset();
    // A server that took too long to answer is no quicker on a new connection.
    if (result->why == MA_TIMEOUT) break;
  }
  throw std::runtime_error(failure);
}

nlohmann::json Engine::devices() {
  const DeviceLists lists = enumerate("Could not enumerate audio devices.");
  nlohmann::json list = nlohmann::json::array();
  const auto add = [&list](const ma_device_info& info, bool input) {
    list.push_back({{"deviceId", key(info.id, input)},
                    {"groupId", ""},
                    {"kind", input ? "audioinput" : "audiooutput"},
                    {"label", std::string(info.name, strnlen(info.name, sizeof(info.name)))}});
  };
  for (const auto& info : lists.capture) add(info, true);
  for (const auto& info : lists.playback) add(info, false);
  return list;
}

void Engine::stop() {
  std::vector<std::unique_ptr<Endpoint>> closing;
  closing.reserve(inputs.size() + outputs.size());
  for (auto& endpoint : inputs) closing.push_back(std::move(endpoint));
  for (auto& endpoint : outputs) closing.push_back(std::move(endpoint));
  inputs.clear();
  outputs.clear();
  generation.clear();
  callbacksPending_ = false;
  // An endpoint that could not be closed in time goes on closing on its own thread, which
  // owns it and the context it was opened on.
  if (!closing.empty()) closeEndpoints(std::move(closing));
}

Endpoint& Engine::output(const std::string& deviceId) {
  for (auto& endpoint : outputs) {
    if (endpoint->key == deviceId) return *endpoint;
  }
  throw std::runtime_error("Output is not part of the active configuration.");
}

}  // namespace orvel
