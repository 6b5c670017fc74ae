#include "play_request.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <string_view>
#include <vector>

#include "reply_lines.h"
#include "utf8.h"

namespace orvel {

namespace {

constexpr std::size_t kMaxSamples = 24000;

// The scanner walks the line with one pointer and no length check in its loops: it leans on
// the NUL that std::string keeps after the last byte. Every loop moves on only over bytes of
// a class that leaves NUL out, so it stops at the end of the line at the latest, and a NUL
// inside the line is refused as any unexpected byte is.

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skipSpace(const char*& p) {
  while (isSpace(*p)) ++p;
}

unsigned digit(char c) {
  return static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
}

// A string without escapes or control characters, in valid UTF-8: one whose bytes both
// parsers read alike. `p` is on its opening quote; `text` views it inside the line.
bool plainString(const char*& p, std::string_view& text) {
  if (*p != '"') return false;
  const char* const start = ++p;
  unsigned char seen = 0;
  for (;;) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    seen |= c;
    ++p;
  }
  if (*p != '"') return false;  // an escape, a control character or the end of the line
  text = std::string_view(start, static_cast<std::size_t>(p - start));
  ++p;
  return seen < 0x80 || validUtf8(text);
}

// An integer in canonical form only (no "-0", no leading zero, no fraction or exponent) of
// at most `maxDigits` digits. A longer one, or "01", "1.5" and "1e3", stops on a byte that no
// separator check lets through, so the caller refuses it there.
bool canonicalInteger(const char*& p, int maxDigits, std::int64_t& value) {
  const bool negative = *p == '-';
  if (negative) ++p;
  unsigned d = digit(*p);
  if (d > 9 || (d == 0 && negative)) return false;
  ++p;
  std::int64_t magnitude = d;
  if (d != 0) {
    for (int n = 1; n < maxDigits && (d = digit(*p)) <= 9; ++n, ++p) magnitude = magnitude * 10 + d;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

// Everything one "play" line carries. Kept from line to line so that taking in a request
// allocates nothing once the buffers have grown.
struct PlayLine {
  std::string_view generation;  // inside the line at hand
  std::string deviceId;         // a string of its own: Engine::output takes one
  std::vector<std::int16_t> samples = std::vector<std::int16_t>(kMaxSamples);
  std::size_t count = 0;
  std::int32_t id = 0;

  // True when the line is a "play" request of exactly the shape above.
  bool read(const std::string& line) {
    const char* p = line.c_str();
    const char* const end = p + line.size();
    skipSpace(p);
    if (*p != '{') return false;
    ++p;
    bool hasId = false, hasOp = false, hasGeneration = false, hasDevice = false;
    bool hasSamples = false;
    id = 0;
    for (;;) {
      skipSpace(p);
      std::string_view key;
      if (!plainString(p, key)) return false;
      skipSpace(p);
      if (*p != ':') return false;
      ++p;
      skipSpace(p);
      if (key == "samples") {
        if (hasSamples || !readSamples(p)) return false;
        hasSamples = true;
      } else if (key == "id") {
        std::int64_t number = 0;
        if (hasId || !canonicalInteger(p, 10, number) ||
            number < std::numeric_limits<std::int32_t>::min() ||
            number > std::numeric_limits<std::int32_t>::max()) {
          return false;
        }
        id = static_cast<std::int32_t>(number);
        hasId = true;
      } else if (key == "op") {
        std::string_view op;
        if (hasOp || !plainString(p, op) || op != "play") return false;
        hasOp = true;
      } else if (key == "generation") {
        if (hasGeneration || !plainString(p, generation)) return false;
        hasGeneration = true;
      } else if (key == "deviceId") {
        std::string_view device;
        if (hasDevice || !plainString(p, device)) return false;
        deviceId.assign(device.data(), device.size());
        hasDevice = true;
      } else {
        return false;
      }
      skipSpace(p);
      if (*p == '}') break;
      if (*p != ',') return false;
      ++p;
    }
    ++p;
    // Nothing but white space may follow the object.
    skipSpace(p);
    return p == end && hasOp && hasGeneration && hasDevice && hasSamples;
  }

  // `p` is on the array's opening bracket; at least one sample, at most kMaxSamples, with
  // white space where JSON allows it.
  bool readSamples(const char*& p) {
    if (*p != '[') return false;
    ++p;
    count = 0;
    for (;;) {
      skipSpace(p);
      std::int64_t sample = 0;
      // Five digits reach every 16-bit value; a sixth is refused by the separator check.
      if (count == kMaxSamples || !canonicalInteger(p, 5, sample) || sample < -32768 ||
          sample > 32767) {
        return false;
      }
      samples[count++] = static_cast<std::int16_t>(sample);
      skipSpace(p);
      if (*p == ']') break;
      if (*p != ',') return false;
      ++p;
    }
    ++p;
    return true;
  }
};

}  // namespace

bool handlePlayRequest(Engine& engine, const std::string& line, const LineSink& writeLine) {
  // The buffers live as long as the thread that takes in requests.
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
