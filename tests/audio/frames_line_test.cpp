// The frames event written straight into its line against the event object serialised the
// way emit does it, over random samples, microphone counts, positions and generations
// (quotes, backslashes, control characters, non-ASCII and invalid UTF-8 among them); and the
// frame clock's table-driven resampling and block conversion against their plain forms.
#include "frames_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "emit.h"
#include "frame_math.h"

namespace orvel {
namespace {

using nlohmann::json;

// Joins up to twelve pieces, or none for an empty generation. Neighbours can change each other's
// meaning: the cut sequence C3 followed by the lone byte 80 is a valid character, while either
// alone is invalid. Escaping and replacement are thus tested across piece borders too.
std::string randomGeneration(std::mt19937& random) {
  static const std::vector<std::string> pieces = {"call-",
                                                  "1",
                                                  "\"",
                                                  "\\",
                                                  "/",
                                                  "\n",
                                                  "\t",
                                                  "\b",
                                                  "\f",
                                                  "\r",
                                                  "\x01",
                                                  "\x1f",
                                                  "\x7f",
                                                  "\xc3\xa9",
                                                  " ",
                                                  "\xe2\x82\xac",
                                                  "\xf0\x9f\x8e\xa4",
                                                  "\xff",
                                                  "\xc3",
                                                  "\xe2\x82",
                                                  "\xed\xa0\x80",
                                                  "\x80",
                                                  "u",
                                                  "{}"};
  std::string generation;
  const int count = std::uniform_int_distribution<int>(0, 12)(random);
  for (int i = 0; i < count; ++i) {
    // Both bounds of the distribution are included, hence the size less one.
    generation += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
  }
  return generation;
}

// Half of the draws cover the whole range; the other half go to values that a uniform draw would
// seldom hit.
std::int16_t randomSample(std::mt19937& random) {
  // Both ends, every length of number, and zero.
  switch (std::uniform_int_distribution<int>(0, 7)(random)) {
    case 0:
      return std::numeric_limits<std::int16_t>::min();
    case 1:
      return std::numeric_limits<std::int16_t>::max();
    case 2:
      return 0;
    case 3:
      // One- and two-digit numbers are only 199 of the 65536 possible values, so they get a case
      // of their own.
      return static_cast<std::int16_t>(std::uniform_int_distribution<int>(-99, 99)(random));
    default:
      return static_cast<std::int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(random));
  }
}

TEST(FramesLineTest, WritesTheBytesEmitWritesForTheSameEvent) {
  // The fixed seed makes a failing round come back when the same build runs again.
  std::mt19937 random(20240611);
  FramesLine writer;  // one writer throughout: its buffer and generation are reused
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    // Every fifth round takes a position just below the 64-bit maximum, where the number has its
    // full 20 digits. The others are multiples of 480, up to 2^30 times 480.
    const std::uint64_t firstSample =
        round % 5 == 0 ? std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(round)
                       : std::uniform_int_distribution<std::uint64_t>(0, 1u << 30)(random) * 480;
    // The same generation returns every seventh round with random ones in between, so anything the
    // writer keeps from an earlier generation must not leak into a later line.
    const std::string generation = round % 7 == 0 ? "call-1" : randomGeneration(random);
    const int microphones = std::uniform_int_distribution<int>(1, 8)(random);
    // Every third round uses full frames. The others may have any length from 0 to 600, so empty
    // blocks occur as well.
    const std::size_t samples =
        round % 3 == 0 ? kFrameSamples : std::uniform_int_distribution<std::size_t>(0, 600)(random);
    json frames = json::array();
    // The writer is driven in the order of the line's keys: the position first, then one block for
    // each microphone, and the generation last.
    writer.begin(firstSample);
    for (int m = 0; m < microphones; ++m) {
      std::vector<std::int16_t> block(samples);
      for (auto& sample : block) sample = randomSample(random);
      writer.add(block.data(), block.size());
      // An explicit array is needed for empty blocks: a default json value is null and would stay
      // null if nothing were pushed, where the line has [].
      json one = json::array();
      for (std::int16_t sample : block) one.push_back(sample);
      frames.push_back(std::move(one));
    }
    writer.finish(generation);
    const json event = {{"firstSample", firstSample},
                        {"frames", std::move(frames)},
                        {"generation", generation},
                        {"type", "frames"}};
    // serializeLine ends with a line feed, so the writer's line must contain it too.
    ASSERT_EQ(std::string(writer.line()), serializeLine(event));
  }
}

TEST(FramesLineTest, ResamplerMatchesThePlainFormToTheBit) {
  std::mt19937 random(5);
  // One resampler serves all rounds and all three lengths, so no call may depend on the one before
  // it.
  const FrameResampler stretch;
  const float specials[] = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max()};
  // Every fourth round is made only of special values, so infinities, NaN and the largest float
  // meet each other as neighbours. The other rounds use ordinary samples, some of them beyond full
  // scale.
  for (int round = 0; round < 300; ++round) {
    // One sample short of 480, exactly 480, and one over.
    for (std::size_t taken = 479; taken <= 481; ++taken) {
      // The extra place leaves room for the longest input; the whole array is filled whatever the
      // length taken.
      float x[kFrameSamples + 1];
      for (float& value : x) {
        value = round % 4 == 0 ? specials[std::uniform_int_distribution<std::size_t>(0, 8)(random)]
                               : std::uniform_real_distribution<float>(-1.5f, 1.5f)(random);
      }
      float expected[kFrameSamples];
      float actual[kFrameSamples];
      resampleToFrame(x, taken, expected);
      stretch(x, taken, actual);
      // Comparing bytes is stricter than comparing floats and also copes with NaN: 0.0 and -0.0
      // count as different, while a NaN matches only a NaN with the same bits.
      ASSERT_EQ(std::memcmp(expected, actual, sizeof(expected)), 0) << "taken " << taken;
    }
  }
}

TEST(FramesLineTest, BlockConversionMatchesTheSampleConversion) {
  std::mt19937 random(9);
  // The first sixteen values are fixed edge cases: both zeros, full scale and its nearest
  // neighbours outside, tiny values, infinities and NaN of both signs. The loop below that redraws
  // values starts at index 16 to keep them, so that index must follow any change to this list.
  std::vector<float> values = {0.0f,
                               -0.0f,
                               1.0f,
                               -1.0f,
                               1.5f,
                               -1.5f,
                               0.5f,
                               -0.5f,
                               1e-9f,
                               -1e-9f,
                               std::nextafter(1.0f, 2.0f),
                               std::nextafter(-1.0f, -2.0f),
                               std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(),
                               -std::numeric_limits<float>::quiet_NaN()};
  // Fills up to a whole number of frames, since each conversion below writes a full frame from
  // this data.
  while (values.size() % kFrameSamples != 0) {
    // About one value in six falls outside -1 to 1, so out-of-range input is also tested at random
    // positions.
    values.push_back(std::uniform_real_distribution<float>(-1.2f, 1.2f)(random));
  }
  for (int round = 0; round < 200; ++round) {
    for (std::size_t j = 16; j < values.size(); ++j) {
      values[j] = std::uniform_real_distribution<float>(-1.2f, 1.2f)(random);
    }
    std::int16_t fast[kFrameSamples];
    std::int16_t portable[kFrameSamples];
    toPcm16Frame(values.data(), fast);
    toPcm16FramePortable(values.data(), portable);
    // Both block forms are held to the single-sample conversion rather than to each other, so a
    // mistake they shared would still show.
    for (std::size_t j = 0; j < kFrameSamples; ++j) {
      ASSERT_EQ(fast[j], toPcm16(values[j])) << "value " << values[j];
      ASSERT_EQ(portable[j], toPcm16(values[j])) << "value " << values[j];
    }
  }
}

}  // namespace
}  // namespace orvel
