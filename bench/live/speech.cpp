/*
 * Makes a spoken test signal with command-line tools and reads recordings back as 16-bit samples.
 * Synthesis runs espeak-ng and then sox twice, each step reading a file the one before it wrote,
 * and a nonzero exit status ends it with an exception. The readers load the whole file into
 * memory; the WAV reader walks the chunks to find the samples, while the raw one takes the file
 * from its first byte. Both hand a byte range to one shared conversion.
 */
#include "speech.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "child_process.h"

namespace orvel::bench {
namespace {

constexpr auto kToolTimeout = std::chrono::milliseconds(30000);

std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("Cannot read " + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Builds the value from the last byte down: C0 5D 00 00 gives 0x5DC0, or 24000. The cast to
// unsigned char keeps bytes above 7F from turning negative.
std::uint32_t little32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

std::uint16_t little16(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Needs begin <= end <= bytes.size(). Halving drops an odd last byte, so 5 bytes give 2 samples.
// The copy leaves the byte order as it is, which suits a little-endian host.
std::vector<std::int16_t> samplesOf(const std::string& bytes, std::size_t begin, std::size_t end) {
  std::vector<std::int16_t> samples((end - begin) / 2);
  std::memcpy(samples.data(), bytes.data() + begin, samples.size() * 2);
  return samples;
}

void run(const std::vector<std::string>& argv) {
  const auto result = test::runCommand(argv, {}, kToolTimeout);
  if (result.exitStatus != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

}  // namespace

std::vector<std::int16_t> synthesiseSpeech(const std::string& directory) {
  const std::string voice = directory + "/voice.wav";
  const std::string raw = directory + "/speech.raw";
  run({"espeak-ng", "-s", "165", "-w", voice,
       "The quick brown fox jumps over the lazy dog, while seven engineers measure every "
       "sample that the speaker plays, and the microphone hears it again."});
  run({"sox", voice, "-t", "raw", "-e", "signed", "-b", "16", "-c", "1", raw, "gain", "-n", "-6",
       "rate", "-v", "24000"});
  // Made from the raw file rather than from voice.wav, so both players get the same resampled
  // speech.
  run({"sox", "-t", "raw", "-r", "24000", "-e", "signed", "-b", "16", "-c", "1", raw,
       directory + "/speech.wav"});
  return readRaw(raw);
}

std::vector<std::int16_t> readWav(const std::string& path, unsigned expectedRate) {
  const std::string bytes = readFile(path);
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
    throw std::runtime_error(path + " is not a WAV file");
  }
  bool formatSeen = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const std::uint32_t size = little32(bytes, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (body + 16 > bytes.size()) break;
      const unsigned channels = little16(bytes, body + 2);
      const unsigned rate = little32(bytes, body + 4);
      const unsigned bits = little16(bytes, body + 14);
      if (channels != 1 || rate != expectedRate || bits != 16) {
        throw std::runtime_error(path + " holds " + std::to_string(channels) + " channels of " +
                                 std::to_string(bits) + "-bit samples at " + std::to_string(rate) +
                                 " Hz");
      }
      formatSeen = true;
    } else if (id == "data") {
      if (!formatSeen) break;
      // A size reaching past the file, such as FFFFFFFF, is cut to the bytes that are there, just
      // as 0 is.
      const std::size_t end = size == 0 || body + size > bytes.size() ? bytes.size() : body + size;
      return samplesOf(bytes, body, end);
    }
    // Chunks are padded to an even length: one of 27 bytes takes up 28.
    at = body + size + (size & 1);
  }
  throw std::runtime_error(path + " has no 16-bit mono data");
}

std::vector<std::int16_t> readRaw(const std::string& path) {
  const std::string bytes = readFile(path);
  return samplesOf(bytes, 0, bytes.size());
}

}  // namespace orvel::bench
