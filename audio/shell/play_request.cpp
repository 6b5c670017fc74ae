#include "play_request.h"

#include <simdjson.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>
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
bool plainString(simdjson::ondemand::value value, std::string& out) {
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
// allocates nothing once the buffers have grown. The line is read on demand: each sample
// goes from its text straight into 16 bits, with no document built in between, and every
// value is read with the type it must have, so a line of any other shape fails on the way.
struct PlayLine {
  simdjson::ondemand::parser parser{kMaxLine};
  std::string padded;  // the line and the bytes simdjson may read past its end
  std::string generation;
  std::string deviceId;
  std::vector<std::int16_t> samples = std::vector<std::int16_t>(kMaxSamples);
  std::size_t count = 0;
  std::int32_t id = 0;

  // Room for the longest line at once, so that lines of growing length do not each
  // reallocate; should it fail, iterate() tries again for the line at hand.
  PlayLine() {
    const simdjson::error_code reserved = parser.allocate(kMaxLine);
    static_cast<void>(reserved);
  }

  // True when the line is a "play" request of exactly the shape above.
  bool read(const std::string& line) {
    if (line.size() > kMaxLine) return false;
    padded.assign(line);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    simdjson::ondemand::document document;
    if (parser.iterate(padded.data(), line.size(), padded.size()).get(document) !=
        simdjson::SUCCESS) {
      return false;
    }
    simdjson::ondemand::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return false;
    bool hasId = false, hasOp = false, hasGeneration = false, hasDevice = false;
    bool hasSamples = false;
    id = 0;
    for (auto member : object) {
      simdjson::ondemand::field field;
      std::string_view key;
      if (std::move(member).get(field) != simdjson::SUCCESS ||
          field.unescaped_key().get(key) != simdjson::SUCCESS) {
        return false;
      }
      simdjson::ondemand::value value = field.value();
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
    // Nothing but white space may follow the object.
    const char* rest = nullptr;
    if (document.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return false;
    return hasOp && hasGeneration && hasDevice && hasSamples;
  }

  bool readSamples(simdjson::ondemand::value value) {
    simdjson::ondemand::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    count = 0;
    for (auto element : array) {
      std::int64_t sample = 0;
      if (count == kMaxSamples || element.get_int64().get(sample) != simdjson::SUCCESS ||
          sample < -32768 || sample > 32767) {
        return false;
      }
      samples[count++] = static_cast<std::int16_t>(sample);
    }
    return count != 0;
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
