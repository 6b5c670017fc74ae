#pragma once

#include <miniaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_backend.h"
#include "device_lists.h"
#include "endpoint.h"
#include "frames_line.h"

namespace orvel {

// Where the engine's events go: emit() in the command loop, a recorder in tests.
using EventSink = std::function<void(const nlohmann::json&)>;
// Where finished lines go (frames events, request replies), each with its line feed.
using LineSink = std::function<void(std::string_view)>;

// The device side of the command loop. Every method runs on the command thread.
class Engine {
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
  // From now on frames events go to `lines` as written lines instead of to the event sink.
  void writeFramesTo(LineSink lines) { lines_ = std::move(lines); }

  std::vector<std::unique_ptr<Endpoint>> inputs;
  std::vector<std::unique_ptr<Endpoint>> outputs;
  std::uint64_t firstSample = 0;
  std::string generation;
  std::int64_t nextTick = 0;

 private:
  std::unique_ptr<Endpoint> open(const std::string& id, bool input);
  // The devices the server has now, on the current context. A context whose connection to the
  // sound server broke (the server died or restarted) is replaced by a new one, once; raises
  // `failure` when that does not give a list either, or when the server does not answer.
  DeviceLists enumerate(const char* failure);
  // A new context, or nullptr when none could be created in time.
  SharedContext freshContext() const;
  void waitUntilReady();
  void resynchronise(std::int64_t now);

  const AudioBackend backend_;
  EventSink sink_;
  // Empty after the server stopped answering: the next enumeration builds a new one.
  SharedContext context_;
  LineSink lines_;
  FramesLine framesLine_;
};

}  // namespace orvel
