#include "request_handler.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "diagnostic_log.h"
#include "emit.h"
#include "play_request.h"
#include "reply_lines.h"

namespace orvel {

namespace {

using nlohmann::json;

bool isPcm16(const json& sample) {
  if (sample.is_number_unsigned()) return sample.get<std::uint64_t>() <= 32767;
  if (sample.is_number_integer()) {
    const auto value = sample.get<std::int64_t>();
    return value >= -32768 && value <= 32767;
  }
  const double value = sample.get<double>();
  return value >= -32768.0 && value <= 32767.0 &&
         value == static_cast<double>(static_cast<int>(value));
}

std::vector<std::int16_t> readSamples(const json& request) {
  const json& samples = request.at("samples");
  if (!samples.is_array()) return samples.get<std::vector<std::int16_t>>();  // library's message
  std::vector<std::int16_t> values;
  values.reserve(samples.size());
  for (const json& sample : samples) {
    // The library would silently wrap 40000 to -25536 or cut 0.5 to 0; such audio is refused.
    if (sample.is_number() && !isPcm16(sample)) {
      throw std::runtime_error("Playback samples must be 16-bit integers.");
    }
    values.push_back(sample.get<std::int16_t>());
  }
  return values;
}

Endpoint& selectOutput(Engine& engine, const json& request) {
  const std::string generation = request.value("generation", std::string());
  if (generation.empty() || generation != engine.generation) {
    throw std::runtime_error("Stale audio generation.");
  }
  return engine.output(request.at("deviceId").get<std::string>());
}

void dispatch(Engine& engine, const json& request, const std::string& op, json& reply) {
  if (op == "list") {
    reply["devices"] = engine.devices();
  } else if (op == "start") {
    engine.start(request);
    reply["generation"] = engine.generation;
  } else if (op == "stop") {
    engine.stop();
  } else if (op == "play") {
    Endpoint& output = selectOutput(engine, request);
    const auto samples = readSamples(request);
    if (samples.empty() || samples.size() > 24000) {
      throw std::runtime_error("Invalid playback frame size.");
    }
    output.append(samples.data(), samples.size());
  } else if (op == "flush") {
    selectOutput(engine, request)
        .requestFlush([&engine](const std::function<bool()>& done,
                                std::chrono::milliseconds limit) { engine.waitFor(done, limit); });
  } else if (op == "volume") {
    Endpoint& output = selectOutput(engine, request);
    output.setVolume(request.at("volume").get<float>());
  } else {
    throw std::runtime_error("Unknown native audio command.");
  }
}

// Ids outside the signed 32-bit range are outside the protocol. They are clamped to it: the
// library's own conversion would cast a number like 1e300 to an integer, which is undefined.
std::int32_t readId(const json& request) {
  if (request.is_object()) {
    const auto found = request.find("id");
    if (found != request.end() && found->is_number()) {
      const double value = found->get<double>();
      if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
      }
      if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
      }
      return static_cast<std::int32_t>(value);  // toward zero, as the library converts
    }
  }
  // Absent gives 0; a non-object or an id of another type gives the library's message.
  return request.value("id", std::int32_t{0});
}

// Builds a line's document as json::parse does, through the library's public SAX interface; a
// malformed line leaves the message the library would have thrown, without throwing.
class RequestReader final : public nlohmann::json_sax<json> {
 public:
  explicit RequestReader(json& result) : result_(result) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t& value) override { return put(json::binary(std::move(value))); }
  bool start_object(std::size_t) override {
    open_.push_back(place(json::object()));
    return true;
  }
  bool key(string_t& name) override {
    member_ = &(*open_.back())[name];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(place(json::array()));
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) override {
    message = error.what();
    return false;
  }

  std::string message;

 private:
  // Where a value goes: the whole document, the end of the open array, or the member the last
  // key named. A container's place stays put while it is open, since nothing is added to its
  // own container meanwhile.
  json* place(json value) {
    if (open_.empty()) {
      result_ = std::move(value);
      return &result_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }

  json& result_;
  std::vector<json*> open_;
  json* member_ = nullptr;
};

void reportWithoutId(Engine& engine, const std::string& message, const LineSink& writeLine) {
  const std::string generation = engine.generation;
  engine.stop();
  writeLine(errorEventLine(message, generation));
}

}  // namespace

void handleRequest(Engine& engine, const std::string& line, const LineSink& writeLine) {
  try {
    if (handlePlayRequest(engine, line, writeLine)) return;
  } catch (const std::exception&) {
    // Out of memory, say: the fast path changed nothing, and the general one reports it.
  }
  handleRequestReference(engine, line, writeLine);
}

void handleRequestReference(Engine& engine, const std::string& line, const LineSink& writeLine) {
  json request;
  std::int32_t id = 0;
  RequestReader reader(request);
  if (!json::sax_parse(line, &reader)) {
    // The parser's message quotes the request, which may carry samples: only its size.
    ORVEL_LOG("error", "request of %zu bytes is not one JSON value", line.size());
    reportWithoutId(engine, reader.message, writeLine);
    return;
  }
  try {
    id = readId(request);
  } catch (const std::exception& error) {
    reportWithoutId(engine, error.what(), writeLine);
    return;
  }
  try {
    const std::string op = request.at("op").get<std::string>();
    json reply = {{"ok", true}};
    dispatch(engine, request, op, reply);
    if (id != 0) {
      reply["id"] = id;
      writeLine(serializeLine(reply));
    }
  } catch (const std::exception& error) {
    ORVEL_LOG("error", "request id %d failed: %s", static_cast<int>(id), error.what());
    if (id != 0) {
      writeLine(errorReplyLine(error.what(), id));
    } else {
      reportWithoutId(engine, error.what(), writeLine);
    }
  }
}

}  // namespace orvel
