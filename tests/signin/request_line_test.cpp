/*
 * Checks how readRequestLine cuts one line out of a byte source that it pulls from through a
 * callback. Reading plays the source from a string and hands out bounded chunks, so the same input
 * can arrive in many small reads or in one. A callback result of zero stands for the end of input.
 */
#include "request_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace orvel::signin {
namespace {

// The position moves forward as bytes are handed out, so one object serves one pass over its
// input.
struct Reading {
  std::string input;
  std::size_t chunk;
  std::size_t reads = 0;
  std::size_t position = 0;

  std::optional<std::string> line() {
    return readRequestLine([this](char* buffer, std::size_t size) {
      ++reads;
      // A read is cut to the buffer, the chunk size and what is left. With "abc" and chunks of 7
      // the first read gives 3 bytes, given room for them, and the next gives 0.
      const std::size_t count = std::min({size, chunk, input.size() - position});
      std::memcpy(buffer, input.data() + position, count);
      position += count;
      return count;
    });
  }
};

struct LineCase {
  const char* name;
  std::string input;
  // An empty string and no value differ: a lone line feed is an empty line, while immediate end of
  // input or an over-long line gives none.
  std::optional<std::string> line;
};

const std::string kLimit(kRequestLineLimit, 'a');

// The limit counts the line without its ending. A carriage return belongs to the ending only when
// a line feed follows it, so a full line plus "\r" at the end of input is one byte over.
std::vector<LineCase> lineCases() {
  return {
      {"end at once", "", std::nullopt},
      {"only a line feed", "\n", std::string()},
      {"line feed", "abc\n", std::string("abc")},
      {"carriage return before the line feed", "abc\r\n", std::string("abc")},
      {"only the last carriage return goes", "abc\r\r\n", std::string("abc\r")},
      {"carriage return elsewhere stays", "a\rbc\n", std::string("a\rbc")},
      {"end of input ends the line", "abc", std::string("abc")},
      {"carriage return at the end of input stays", "abc\r", std::string("abc\r")},
      {"bytes after the line are not part of it", "abc\ndef\n", std::string("abc")},
      {"limit with line feed", kLimit + "\n", kLimit},
      {"limit with carriage return", kLimit + "\r\n", kLimit},
      {"limit at end of input", kLimit, kLimit},
      {"one over with line feed", kLimit + "a\n", std::nullopt},
      {"one over at end of input", kLimit + "a", std::nullopt},
      {"one over before a carriage return", kLimit + "a\r\n", std::nullopt},
      {"limit then carriage return at end of input", kLimit + "\r", std::nullopt},
  };
}

TEST(RequestLine, CutsAtTheFirstLineFeedWithinTheLimit) {
  for (const LineCase& entry : lineCases()) {
    // Chunks of one byte split the carriage return from its line feed, and chunks of 7 put read
    // boundaries inside the lines.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      Reading reading{entry.input, chunk};
      EXPECT_EQ(reading.line(), entry.line) << entry.name << ", chunks of " << chunk;
    }
  }
}

TEST(RequestLine, StopsReadingAtTheLineFeed) {
  Reading reading{"{}\nmore that is never read", 1};
  ASSERT_EQ(reading.line(), std::string("{}"));
  // Two braces and the line feed make three bytes. One-byte chunks make the position show exactly
  // where reading stopped.
  EXPECT_EQ(reading.position, 3U);
}

TEST(RequestLine, RefusesAnOverLongLineWithoutWaitingForItsEnd) {
  // Input that never ends: the refusal must come from the length alone.
  std::size_t total = 0;
  const auto line = readRequestLine([&total](char* buffer, std::size_t size) {
    std::memset(buffer, 'a', size);
    total += size;
    return size;
  });
  EXPECT_EQ(line, std::nullopt);
  // The bound allows the limit, a two-byte line ending and 4096 bytes of read-ahead. A reader that
  // waited for a line feed would never return here.
  EXPECT_LE(total, kRequestLineLimit + 2 + 4096);
}

}  // namespace
}  // namespace orvel::signin
