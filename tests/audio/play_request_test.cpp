// The "play" fast path against the general request handling, line by line: which lines it
// takes itself, and that for every line, taken or left, the reply bytes and the engine
// afterwards are those of the general handling alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "play_differential.h"

namespace orvel::test {
namespace {

// Builds JSON array text by plain concatenation, so samples(3, "9") gives [9,9,9]. The value is
// pasted in without quoting or checking, and the caller has to pass text that is a valid array
// element if the array is meant to be valid.
std::string samples(std::size_t count, const std::string& value = "1") {
  std::string text = "[";
  // The comma goes in front of every element but the first, which leaves none trailing. With a
  // count of 0 the loop adds nothing and the result is [], still a well-formed array.
  for (std::size_t i = 0; i < count; ++i) text += (i ? "," : "") + value;
  return text + "]";
}

// Wraps the text of the remaining members in a request whose first three members are fixed. The
// rest is inserted as it stands, so a row can break the syntax on purpose: a rest ending in a
// comma yields ",}" at the end, and one ending in "[1" leaves the array open.
std::string play(const std::string& rest) {
  // The prefix ends in a comma, so the rest must hold at least one member for the object to be
  // valid JSON. It already names deviceId, generation and op, so a rest that names one of them
  // again makes a duplicate key; the duplicate rows for op and deviceId rely on this. Rows that
  // need another generation, or lack one of the three, spell out the whole line instead.
  return R"({"deviceId":"native:out:speaker","generation":"g1","op":"play",)" + rest + "}";
}

// One request line together with what is expected of it. There is no field for an expected reply,
// because the reply is judged by comparing two handlings with each other, not against a text
// stored here.
struct PlayRow {
  std::string name;
  std::string line;
  // Tells whether the fast path is expected to take the line itself. False does not mean that the
  // request is invalid: a sample of -0 or an escaped op is legal JSON, and such rows are still
  // false.
  bool fast;
  // Passed to the differential run along with the line; the rows use it to set how much room is
  // left. With 65536 - 24000 = 41536, exactly 24000 samples still fit and the row is expected to
  // be taken; with 65536 - 23999 = 41537 there is room for 23999, one too few, and the same line
  // is expected to be left. Rows that omit it start from 0.
  std::size_t queued = 0;
};

// Runs each line of the table through the differential and checks two separate things: that no
// difference was found, and that the line went down the expected path. A new row needs both to
// hold, so a change to what the fast path accepts shows up here even when the replies stay the
// same.
TEST(PlayRequestTest, FastPathTakesTheUsualShapeAndAgreesWithTheGeneralHandling) {
  // The longest array the rows expect the fast path to take, filled with the 16-bit value that has
  // the longest text. That makes 24000 * 6 digits and signs, 23999 commas and 2 brackets, 168001
  // characters in all. The row with 24001 samples sits just past this count.
  const std::string full = samples(24000, "-32768");
  // Built with an explicit length because a zero byte in a plain literal would end the string:
  // appending "\0" as a C string adds nothing, while appending this adds one byte.
  const std::string nul(1, '\0');
  // Limits come in pairs, the last value taken next to the first one left: samples 32767 and
  // 32768, -32768 and -32769, ids 2147483647 and 2147483648, counts 24000 and 24001. When a limit
  // moves, both rows of its pair have to move with it. The cut and unterminated rows end the line
  // at different points of the grammar, where a scanner could otherwise read past the end.
  const std::vector<PlayRow> rows = {
      {"usual request", play(R"("id":5,"samples":[1,-2,32767,-32768,0])"), true},
      {"no id", play(R"("samples":[1,2,3])"), true},
      {"id 0", play(R"("id":0,"samples":[1])"), true},
      {"negative id", play(R"("id":-7,"samples":[1])"), true},
      {"largest id", play(R"("id":2147483647,"samples":[1])"), true},
      {"smallest id", play(R"("id":-2147483648,"samples":[1])"), true},
      {"members in another order",
       R"({"samples":[4],"op":"play","id":3,"generation":"g1","deviceId":"native:out:speaker"})",
       true},
      {"the other output",
       R"({"deviceId":"native:out:other","generation":"g1","op":"play",)"
       R"("id":1,"samples":[9]})",
       true},
      {"white space everywhere",
       " \t{ \"deviceId\" : \"native:out:speaker\" ,\"generation\":"
       "\"g1\",\r\"op\":\"play\", \"id\" :1,\"samples\":[ 1 , 2 ] } \r",
       true},
      {"24000 samples", play(R"("id":1,"samples":)" + full), true},
      {"24000 samples into exactly that room", play(R"("id":1,"samples":)" + full), true,
       65536 - 24000},
      {"the parent's line of 200 ms",
       R"({"op":"play","generation":"g1","deviceId":"native:out:speaker","samples":)" +
           samples(4800, "-12345") + R"(,"id":7})",
       true},
      {"zero, one digit and five digits", play(R"("id":1,"samples":[0,-1,9,10000,-10000])"), true},
      {"16-bit edges", play(R"("id":1,"samples":[32767,-32768,32766,-32767])"), true},
      {"white space around every token",
       " {\t\"op\" :\r\"play\"\n,\"generation\": \"g1\" , \"deviceId\"\t:\t\"native:out:speaker\""
       " ,\"samples\" : [\n1\r,\t-2 ,3 ] , \"id\" : 4 }\t\n",
       true},
      {"white space inside an otherwise empty array", play(R"("id":1,"samples":[ ])"), false},
      {"UTF-8 in the device", play(R"("id":1,"samples":[1],"deviceId":"native:out:é")"), false},
      {"DEL in the generation",
       "{\"deviceId\":\"native:out:speaker\",\"generation\":\"g1\x7f\",\"op\":\"play\","
       "\"samples\":[1]}",
       false},
      // Shapes the general handling reads alike but the fast path leaves to it.
      {"-0 sample", play(R"("id":1,"samples":[-0,0])"), false},
      {"-0 alone", play(R"("id":1,"samples":[-0])"), false},
      {"-0 id", play(R"("id":-0,"samples":[1])"), false},
      {"escaped op",
       R"({"deviceId":"native:out:speaker","generation":"g1","o\u0070":"pl\u0061y","id":1,)"
       R"("samples":[1]})",
       false},
      {"escaped generation",
       R"({"deviceId":"native:out:speaker","generation":"\u0067\u0031","op":"play","id":1,)"
       R"("samples":[1]})",
       false},
      {"escaped solidus in the device",
       R"({"deviceId":"native:out\/speaker","generation":"g1","op":"play","samples":[1]})", false},
      {"escaped quote in the generation",
       R"({"deviceId":"native:out:speaker","generation":"g\"1","op":"play","samples":[1]})", false},
      {"escape in a key", play(R"("\u0069d":1,"samples":[1])"), false},
      // Lines it leaves to the general handling.
      {"one sample too many for the room", play(R"("id":1,"samples":)" + full), false,
       65536 - 23999},
      {"ring full, no id", play(R"("samples":[1])"), false, 65536},
      {"24001 samples", play(R"("id":1,"samples":)" + samples(24001)), false},
      {"no samples", play(R"("id":1,"samples":[])"), false},
      {"fraction", play(R"("id":1,"samples":[1,0.5])"), false},
      {"integral fraction", play(R"("id":1,"samples":[1.0])"), false},
      {"exponent", play(R"("id":1,"samples":[1e3])"), false},
      {"capital exponent", play(R"("id":1,"samples":[1E0])"), false},
      {"above 16 bits", play(R"("id":1,"samples":[32768])"), false},
      {"below 16 bits", play(R"("id":1,"samples":[-32769])"), false},
      {"beyond 64 bits", play(R"("id":1,"samples":[123456789012345678901234567890])"), false},
      {"leading zero", play(R"("id":1,"samples":[01])"), false},
      {"two zeros", play(R"("id":1,"samples":[00])"), false},
      {"negative leading zero", play(R"("id":1,"samples":[-01])"), false},
      {"leading zeros to six digits", play(R"("id":1,"samples":[000001])"), false},
      {"six digits", play(R"("id":1,"samples":[100000])"), false},
      {"leading zero id", play(R"("id":01,"samples":[1])"), false},
      {"sign alone", play(R"("id":1,"samples":[-])"), false},
      {"sign before a letter", play(R"("id":1,"samples":[-a])"), false},
      {"point without digits", play(R"("id":1,"samples":[1.])"), false},
      {"exponent without digits", play(R"("id":1,"samples":[1e])"), false},
      {"signed exponent", play(R"("id":1,"samples":[1E+2])"), false},
      {"fraction and exponent", play(R"("id":1,"samples":[1.0e1])"), false},
      {"fraction last of many", play(R"("id":1,"samples":[1,2,3,4,5,6,7,8,9.5])"), false},
      {"plus sign", play(R"("id":1,"samples":[+1])"), false},
      {"nested array", play(R"("id":1,"samples":[[1]])"), false},
      {"object sample", play(R"("id":1,"samples":[{}])"), false},
      {"string sample", play(R"("id":1,"samples":["1"])"), false},
      {"null sample", play(R"("id":1,"samples":[null])"), false},
      {"true sample", play(R"("id":1,"samples":[true])"), false},
      {"samples not an array", play(R"("id":1,"samples":5)"), false},
      {"samples missing", play(R"("id":1)"), false},
      {"duplicate samples", play(R"("id":1,"samples":[1],"samples":[2])"), false},
      {"duplicate id", play(R"("id":1,"id":2,"samples":[1])"), false},
      {"duplicate op", play(R"("op":"play","id":1,"samples":[1])"), false},
      {"duplicate device", play(R"("deviceId":"native:out:other","id":1,"samples":[1])"), false},
      {"duplicate id, the same value", play(R"("id":1,"samples":[1],"id":1)"), false},
      {"duplicate generation",
       R"({"generation":"g2","deviceId":"native:out:speaker","generation":"g1","op":"play",)"
       R"("id":1,"samples":[1]})",
       false},
      {"huge id", play(R"("id":99999999999999999999,"samples":[1])"), false},
      {"id above 32 bits", play(R"("id":2147483648,"samples":[1])"), false},
      {"id with a fraction", play(R"("id":1.5,"samples":[1])"), false},
      {"id as exponent", play(R"("id":1e2,"samples":[1])"), false},
      {"id as string", play(R"("id":"1","samples":[1])"), false},
      {"id true", play(R"("id":true,"samples":[1])"), false},
      {"id null", play(R"("id":null,"samples":[1])"), false},
      {"unknown member", play(R"("id":1,"samples":[1],"x":0)"), false},
      {"empty key", play(R"("":1,"samples":[1])"), false},
      {"key that starts like a known one", play(R"("idx":1,"samples":[1])"), false},
      {"op not a string", play(R"("id":1,"samples":[1],"op":1)"), false},
      {"stale generation",
       R"({"deviceId":"native:out:speaker","generation":"g2","op":"play","id":1,"samples":[1]})",
       false},
      {"stale generation, no id",
       R"({"deviceId":"native:out:speaker","generation":"g2","op":"play","samples":[1]})", false},
      {"empty generation",
       R"({"deviceId":"native:out:speaker","generation":"","op":"play","id":1,"samples":[1]})",
       false},
      {"no generation", R"({"deviceId":"native:out:speaker","op":"play","id":1,"samples":[1]})",
       false},
      {"generation not a string",
       R"({"deviceId":"native:out:speaker","generation":1,"op":"play","id":1,"samples":[1]})",
       false},
      {"unknown output",
       R"({"deviceId":"native:out:nothing","generation":"g1","op":"play","id":1,"samples":[1]})",
       false},
      {"no device", R"({"generation":"g1","op":"play","id":1,"samples":[1]})", false},
      {"another command",
       R"({"deviceId":"native:out:speaker","generation":"g1","op":"volume","id":1,"volume":1})",
       false},
      {"op in capitals",
       R"({"deviceId":"native:out:speaker","generation":"g1","op":"PLAY","id":1,"samples":[1]})",
       false},
      {"op twice, once escaped", play(R"("id":1,"samples":[1],"o\u0070":"play")"), false},
      {"raw control character in the generation",
       "{\"deviceId\":\"native:out:speaker\",\"generation\":\"g\x01\",\"op\":\"play\",\"id\":1,"
       "\"samples\":[1]}",
       false},
      {"escaped control character in the generation",
       R"({"deviceId":"native:out:speaker","generation":"g\n","op":"play","id":1,"samples":[1]})",
       false},
      {"invalid UTF-8 in the generation",
       "{\"deviceId\":\"native:out:speaker\",\"generation\":\"g\xff\",\"op\":\"play\",\"id\":1,"
       "\"samples\":[1]}",
       false},
      {"lone surrogate in the device",
       R"({"deviceId":"native:out:\ud800","generation":"g1","op":"play","id":1,"samples":[1]})",
       false},
      {"invalid UTF-8 in a key", play("\"i\xc3\":1,\"samples\":[1]"), false},
      {"text after the object", play(R"("id":1,"samples":[1])") + " x", false},
      {"second object", play(R"("id":1,"samples":[1])") + "{}", false},
      {"byte order mark", "\xef\xbb\xbf" + play(R"("id":1,"samples":[1])"), false},
      {"form feed as white space",
       play(R"("id":1,"samples":[1,)"
            "\f"
            "2])"),
       false},
      {"unterminated", play(R"("id":1,"samples":[1)"), false},
      {"cut after the bracket", R"({"op":"play","generation":"g1","samples":[)", false},
      {"cut after a sign", R"({"op":"play","generation":"g1","samples":[1,-)", false},
      {"cut after a comma", R"({"op":"play","generation":"g1","samples":[1,)", false},
      {"cut inside a string", R"({"op":"pla)", false},
      {"cut after a key", R"({"op")", false},
      {"cut after a colon", R"({"op":)", false},
      {"only the brace", "{", false},
      {"NUL after the object", play(R"("id":1,"samples":[1])") + nul, false},
      {"NUL between samples", play(R"("id":1,"samples":[1,)" + nul + "2])"), false},
      {"NUL in the generation",
       R"({"deviceId":"native:out:speaker","generation":"g1)" + nul +
           R"(","op":"play","samples":[1]})",
       false},
      {"object never closed",
       R"({"deviceId":"native:out:speaker","generation":"g1","op":"play","samples":[1])", false},
      {"closed twice", play(R"("id":1,"samples":[1])") + "}", false},
      {"comma before the end", play(R"("id":1,"samples":[1],)"), false},
      {"comma after the bracket", play(R"("id":1,"samples":[,1])"), false},
      {"comma before the bracket", play(R"("id":1,"samples":[1,])"), false},
      {"empty object", "{}", false},
      {"members without a comma", play(R"("id":1 "samples":[1])"), false},
      {"samples without a comma", play(R"("id":1,"samples":[1 2])"), false},
      {"empty element", play(R"("id":1,"samples":[1,,2])"), false},
      {"comment", play(R"("id":1,/*x*/"samples":[1])"), false},
      {"not an object", R"([1,2,3])", false},
      {"only a carriage return", "\r", false},
  };
  // Created once, outside the loop, so all rows go through the same object in table order. The
  // queued amount is therefore handed over again with each row, not set up once.
  PlayDifferential differential;
  // The checks in the body are EXPECT, not ASSERT, so one failing row does not hide the results of
  // the rows after it.
  for (const PlayRow& row : rows) {
    // Adds the row's name to failure messages until the end of this pass of the loop; without it,
    // a failure would show only the same two source positions for every row.
    SCOPED_TRACE(row.name);
    const auto result = differential.run(row.line, row.queued);
    // Compared with the empty string instead of tested for emptiness, so that a failure prints the
    // difference itself. It applies to taken and left rows alike.
    EXPECT_EQ(result.difference, "");
    // The comparison above cannot notice a fast path that declines everything, since the general
    // handling would then answer on both sides. This check does, and it also catches a line that
    // is taken although it should be left.
    EXPECT_EQ(result.fast, row.fast);
  }
}

}  // namespace
}  // namespace orvel::test
