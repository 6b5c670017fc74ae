/*
 * Checks that the protocol's line writers give the same bytes as the JSON library. Fixed rows
 * spell out the escapes and replacement characters, and a seeded random run then compares whole
 * lines through replyLinesDifference, where an empty result means no difference.
 */
#include "reply_lines.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "reply_lines_differential.h"

namespace orvel {
namespace {

TEST(ReplyLinesTest, WriteTheProtocolsLines) {
  EXPECT_EQ(errorEventLine("Unknown native audio command.", "g1"),
            "{\"error\":\"Unknown native audio command.\",\"generation\":\"g1\",\"type\":\"error\"}"
            "\n");
  // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an int
  // before the minus sign applies.
  EXPECT_EQ(errorReplyLine("Stale audio generation.", -2147483647 - 1),
            "{\"error\":\"Stale audio generation.\",\"id\":-2147483648,\"ok\":false}\n");
  EXPECT_EQ(okReplyLine(2147483647), "{\"id\":2147483647,\"ok\":true}\n");
}

TEST(ReplyLinesTest, QuoteAsTheLibraryDoes) {
  struct Row {
    std::string text;
    std::string quoted;
  };
  // The number of replacement characters matters: the cut-off pair e2 82 gives one, while the
  // surrogate ed a0 80 gives three, because a0 may not follow ed and each byte is then invalid
  // alone.
  const Row rows[] = {
      {"", "\"\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\b\t\n\f\r\x01\x1f", "\"\\b\\t\\n\\f\\r\\u0001\\u001f\""},
      {"\"\\/\x7f", "\"\\\"\\\\/\x7f\""},
      {"\xc3\xa9\xf0\x9f\x8e\xb5", "\"\xc3\xa9\xf0\x9f\x8e\xb5\""},  // raw, not \u-escaped
      {"a\xff!", "\"a\xef\xbf\xbd!\""},                              // invalid byte: U+FFFD
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate
      {"x\xe2\x82", "\"x\xef\xbf\xbd\""},                            // cut short at the end
      {"\xe2\x82(\xf0\x9f", "\"\xef\xbf\xbd(\xef\xbf\xbd\""},  // broken: the next byte starts anew
  };
  for (const Row& row : rows) {
    std::string quoted;
    appendQuoted(quoted, row.text);
    EXPECT_EQ(quoted, row.quoted) << row.text;
    EXPECT_EQ(test::replyLinesDifference(row.text, row.text, 7), "") << row.text;
  }
}

// Short strings over the bytes where escaping and UTF-8 decoding change, mixed with any byte.
TEST(ReplyLinesTest, EqualTheLibraryOverRandomStrings) {
  const unsigned char edges[] = {'a',  '"',  '\\', 0x00, 0x08, 0x1f, 0x20, 0x7f,
                                 0x80, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef,
                                 0xf0, 0xf4, 0xf5, 0xff, 0x9f, 0xa0, 0x8f, 0x90};
  // The fixed seed lets a failing run be repeated.
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> length(0, 12);
  // The upper bound is inclusive, so the 24 edge bytes have picks 0 to 23, and 24 means any byte
  // at all.
  std::uniform_int_distribution<int> pick(0, sizeof(edges));
  std::uniform_int_distribution<int> anyByte(0, 255);
  const auto make = [&] {
    std::string text;
    for (int i = length(random); i > 0; --i) {
      const int choice = pick(random);
      text += static_cast<char>(choice == sizeof(edges) ? anyByte(random) : edges[choice]);
    }
    return text;
  };
  for (int i = 0; i < 50000; ++i) {
    const std::string message = make();
    const std::string generation = make();
    const auto id = static_cast<std::int32_t>(random());
    ASSERT_EQ(test::replyLinesDifference(message, generation, id), "");
  }
}

}  // namespace
}  // namespace orvel
