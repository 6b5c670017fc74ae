#include "engine.h"

#include <stdexcept>
#include <utility>

#include "device_key.h"
#include "device_lists.h"
#include "endpoint_closer.h"

namespace orvel {

Engine::Engine(const AudioBackend& backend, EventSink sink) : sink_(std::move(sink)) {
  ma_context_config config = ma_context_config_init();
  if (backend.backend == ma_backend_custom) {
    config.custom = backend.custom;
    config.pUserData = backend.customUserData;
  }
  const ma_backend backends[] = {backend.backend};
  if (ma_context_init(backends, 1, &config, &context) != MA_SUCCESS) {
    throw std::runtime_error("Native audio backend could not start.");
  }
}

Engine::~Engine() {
  stop();
  if (!closeAbandoned_) {
    ma_context_uninit(&context);
    return;
  }
  // A device stuck in its close may still be using the context: it is left, reachable and
  // alive, to the process exit.
  static auto* const kept = new std::vector<std::unique_ptr<ma_context>>();
  kept->push_back(std::move(contextMemory_));
}

nlohmann::json Engine::devices() {
  const DeviceLists lists = enumerateDevices(context, "Could not enumerate audio devices.");
  nlohmann::json list = nlohmann::json::array();
  const auto add = [&list](const ma_device_info& info, bool input) {
    list.push_back({{"deviceId", key(info.id, input)},
                    {"groupId", ""},
                    {"kind", input ? "audioinput" : "audiooutput"},
                    {"label", std::string(info.name, strnlen(info.name, sizeof(info.name)))}});
  };
  for (ma_uint32 i = 0; i < lists.captureCount; ++i) add(lists.capture[i], true);
  for (ma_uint32 i = 0; i < lists.playbackCount; ++i) add(lists.playback[i], false);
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
  if (!closing.empty() && !closeEndpoints(std::move(closing))) closeAbandoned_ = true;
}

Endpoint& Engine::output(const std::string& deviceId) {
  for (auto& endpoint : outputs) {
    if (endpoint->key == deviceId) return *endpoint;
  }
  throw std::runtime_error("Output is not part of the active configuration.");
}

}  // namespace orvel
