#include "frames_line.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

namespace orvel {

namespace {

constexpr std::string_view kHead = "{\"firstSample\":";
constexpr std::string_view kFrames = ",\"frames\":[";
constexpr std::string_view kTail = "],\"generation\":";
constexpr std::string_view kType = ",\"type\":\"frames\"}\n";
// "-32768," is the longest sample with its separator; writing a sample stores eight bytes,
// of which the ones past the number are overwritten by what follows.
constexpr std::size_t kSampleBytes = 7;
constexpr std::size_t kSampleStore = 8;

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Every sample's text, as std::to_chars writes it, followed by a separator, in the low bytes;
// the number of those bytes in the top byte. Indexed by the sample's 16 bits, so that a
// sample costs one load and one store; built once, 512 KiB, of which speech at ordinary
// levels touches the few kilobytes around either end.
class SampleTexts {
 public:
  SampleTexts() : texts_(new std::uint64_t[65536]) {
    for (std::int32_t value = -32768; value <= 32767; ++value) {
      char text[8] = {};
      char* end = std::to_chars(text, text + 6, value).ptr;
      *end++ = ',';
      const auto used = static_cast<std::uint64_t>(end - text);
      std::uint64_t packed = 0;
      std::memcpy(&packed, text, 7);
      texts_[static_cast<std::uint16_t>(value)] = packed | (used << 56);
    }
  }

  // Writes the samples, each followed by its separator; each sample stores eight bytes, of
  // which those after the separator are overwritten by what comes next. Returns the end of
  // the last separator.
  char* put(char* out, const std::int16_t* samples, std::size_t count) const noexcept {
    // Held in a register: the stores below are of char, which may alias anything, and the
    // pointer would otherwise be read back from memory before every sample.
    const std::uint64_t* const texts = texts_.get();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t text = texts[static_cast<std::uint16_t>(samples[i])];
      std::memcpy(out, &text, sizeof(text));
      out += text >> 56;
    }
    return out;
  }

 private:
  std::unique_ptr<std::uint64_t[]> texts_;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the texts are laid out little-endian");

const SampleTexts& sampleTexts() {
  static const SampleTexts texts;
  return texts;
}

}  // namespace

char* FramesLine::reserve(std::size_t bytes) {
  if (buffer_.size() < size_ + bytes) buffer_.resize(2 * (size_ + bytes));
  return buffer_.data() + size_;
}

void FramesLine::begin(std::uint64_t firstSample) {
  size_ = 0;
  firstArray_ = true;
  char* out = reserve(kHead.size() + 20 + kFrames.size());
  out = put(out, kHead);
  out = std::to_chars(out, out + 20, firstSample).ptr;
  out = put(out, kFrames);
  size_ = static_cast<std::size_t>(out - buffer_.data());
}

void FramesLine::add(const std::int16_t* samples, std::size_t count) {
  char* out = reserve(3 + count * kSampleBytes + kSampleStore);
  if (!firstArray_) *out++ = ',';
  firstArray_ = false;
  *out++ = '[';
  out = sampleTexts().put(out, samples, count);
  if (count != 0) --out;  // the last separator
  *out++ = ']';
  size_ = static_cast<std::size_t>(out - buffer_.data());
}

void FramesLine::finish(const std::string& generation) {
  if (generation != generation_) {
    // The library's own string serialisation, with the handler emit uses for invalid UTF-8.
    quotedGeneration_ =
        nlohmann::json(generation).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    generation_ = generation;
  }
  char* out = reserve(kTail.size() + quotedGeneration_.size() + kType.size());
  out = put(out, kTail);
  out = put(out, quotedGeneration_);
  out = put(out, kType);
  size_ = static_cast<std::size_t>(out - buffer_.data());
}

}  // namespace orvel
