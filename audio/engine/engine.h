#pragma once

#include <miniaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio_backend.h"
#include "endpoint.h"

namespace orvel {

// Where the engine's events go: emit() in the command loop, a recorder in tests.
using EventSink = std::function<void(const nlohmann::json&)>;

// The device side of the command loop. Every method runs on the command thread.
class Engine {
  // Declared first because `context` refers to it. A device that could not be closed in time
  // is still being closed by a thread of its own inside the library, which reads the context
  // whenever it gets free; the context then has to outlive the engine.
  std::unique_ptr<ma_context> contextMemory_ = std::make_unique<ma_context>();

 public:
  Engine(const AudioBackend& backend, EventSink sink);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  nlohmann::json devices();
  void start(const nlohmann::json& request);
  void stop();
  Endpoint& output(const std::string& deviceId);
  void tick();

  ma_context& context = *contextMemory_;
  std::vector<std::unique_ptr<Endpoint>> inputs;
  std::vector<std::unique_ptr<Endpoint>> outputs;
  std::uint64_t firstSample = 0;
  std::string generation;
  std::int64_t nextTick = 0;

 private:
  std::unique_ptr<Endpoint> open(const std::string& id, bool input);
  void waitUntilReady();
  void resynchronise(std::int64_t now);

  EventSink sink_;
  // Set once a device could not be closed in time: its closing thread may still be inside
  // the library, so the context must be neither torn down nor freed under it.
  bool closeAbandoned_ = false;
};

}  // namespace orvel
