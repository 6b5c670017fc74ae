#include "play_request.h"

#include <simdjson.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include "reply_lines.h"

namespace orvel {

namespace {

constexpr std::size_t kMaxSamples = 24000;
// Far above the longest line of 24000 samples the parent writes (about 170 kB); longer lines
// go the general way, so the parser's memory stays bounded by this.
constexpr std::size_t kMaxLine = 262144;

// A string member whose value both parsers read alike: valid UTF-8 and no control character
// (the general parser refuses raw ones, and an escaped one is simply left to it).
bool plainString(simdjson::dom::element value, std::string& out) {
  std::string_view text;
  if (value.get_string().get(text) != simdjson::SUCCESS) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  if (!simdjson::validate_utf8(text.data(), text.size())) return false;
  out.assign(text.data(), text.size());
  return true;
}

// Everything one "play" line carries. Kept from line to line so that taking in a request
// allocates nothing once the buffers have grown. The document parser picks the fastest
// kernel the processor has when the program runs.
struct PlayLine {
  simdjson::dom::parser parser{kMaxLine};
  std::string padded;  // the line and the bytes simdjson may read past its end
  std::string generation;
  std::string deviceId;
  std::vector<std::int16_t> samples = std::vector<std::int16_t>(kMaxSamples);
  std::size_t count = 0;
  std::int32_t id = 0;

  // True when the line is a "play" request of exactly the shape above.
  bool read(const std::string& line) {
    if (line.size() > kMaxLine) return false;
    padded.assign(line);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    simdjson::dom::object object;
    if (parser.parse(padded.data(), line.size(), false).get(object) != simdjson::SUCCESS) {
      return false;
    }
    bool hasId = false, hasOp = false, hasGeneration = false, hasDevice = false;
    bool hasSamples = false;
    id = 0;
    for (const simdjson::dom::key_value_pair member : object) {
      const std::string_view key = member.key;
      const simdjson::dom::element value = member.value;
      if (key == "samples") {
        if (hasSamples || !readSamples(value)) return false;
        hasSamples = true;
      } else if (key == "id") {
        std::int64_t number = 0;
        if (hasId || value.get_int64().get(number) != simdjson::SUCCESS ||
            number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max()) {
          return false;
        }
        id = static_cast<std::int32_t>(number);
        hasId = true;
      } else if (key == "op") {
        std::string_view op;
        if (hasOp || value.get_string().get(op) != simdjson::SUCCESS || op != "play") return false;
        hasOp = true;
      } else if (key == "generation") {
        if (hasGeneration || !plainString(value, generation)) return false;
        hasGeneration = true;
      } else if (key == "deviceId") {
        if (hasDevice || !plainString(value, deviceId)) return false;
        hasDevice = true;
      } else {
        return false;
      }
    }
    return hasOp && hasGeneration && hasDevice && hasSamples;
  }

  bool readSamples(simdjson::dom::element value) {
    simdjson::dom::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    if (array.size() == 0 || array.size() > kMaxSamples) return false;
    count = 0;
    for (const simdjson::dom::element element : array) {
      std::int64_t sample = 0;
      if (element.get_int64().get(sample) != simdjson::SUCCESS || sample < -32768 ||
          sample > 32767) {
        return false;
      }
      samples[count++] = static_cast<std::int16_t>(sample);
    }
    return true;
  }
};

}  // namespace

bool handlePlayRequest(Engine& engine, const std::string& line, const LineSink& writeLine) {
  // The parser and its buffers live as long as the thread that takes in requests.
  thread_local PlayLine play;
  if (!play.read(line)) return false;
  if (play.generation.empty() || play.generation != engine.generation) return false;
  Endpoint* output = nullptr;
  try {
    output = &engine.output(play.deviceId);
  } catch (const std::exception&) {
    return false;
  }
  // This thread is the ring's only producer: the room seen here cannot shrink before append.
  if (SampleRing::kCapacity - output->ring.size() < play.count) return false;
  output->append(play.samples.data(), play.count);
  if (play.id != 0) writeLine(okReplyLine(play.id));
  return true;
}

}  // namespace orvel
