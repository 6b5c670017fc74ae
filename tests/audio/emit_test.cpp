// emit's line form: compact, ascending keys, integral floats with ".0", raw UTF-8, and invalid
// UTF-8 replaced so that the line stays valid JSON.
#include "emit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace orvel {
namespace {

using nlohmann::json;

// One case: the value to serialise and the exact text expected for it.
struct LineRow {
  std::string name;
  json value;
  std::string line;  // without the line feed
};

TEST(EmitTest, SerialisesEachValueToItsLine) {
  // Braced pairs that start with a string become an object, while {{1, -2}, {3, 4}} becomes an
  // array of arrays. Some literals are split after an escape because the "c" of "che" is a hex
  // digit and would be read as part of \xbc.
  const std::vector<LineRow> rows = {
      {"keys ascend by byte",
       {{"type", "x"}, {"error", "e"}, {"Z", 1}, {"a", 2}},
       R"({"Z":1,"a":2,"error":"e","type":"x"})"},
      {"nested objects ascend too",
       {{"b", {{"y", 1}, {"x", 2}}}, {"a", json::array()}},
       R"({"a":[],"b":{"x":2,"y":1}})"},
      {"integral float keeps .0", {{"v", 1.0}}, R"({"v":1.0})"},
      {"negative integral float", {{"v", -2.0}}, R"({"v":-2.0})"},
      {"zero float", {{"v", 0.0}}, R"({"v":0.0})"},
      {"fraction", {{"v", 0.25}}, R"({"v":0.25})"},
      {"48 kHz as float", {{"v", 48000.0}}, R"({"v":48000.0})"},
      {"integer stays integer", {{"v", 7}}, R"({"v":7})"},
      {"negative 16-bit", {{"v", std::int16_t{-32768}}}, R"({"v":-32768})"},
      {"largest unsigned 64-bit",
       {{"v", std::numeric_limits<std::uint64_t>::max()}},
       R"({"v":18446744073709551615})"},
      {"booleans and null",
       {{"f", false}, {"n", nullptr}, {"t", true}},
       R"({"f":false,"n":null,"t":true})"},
      {"non-ASCII as raw UTF-8",
       {{"s",
         "K\xc3\xbc"
         "che \xe2\x82\xac \xf0\x9f\x8e\xa4"}},
       "{\"s\":\"K\xc3\xbc"
       "che \xe2\x82\xac \xf0\x9f\x8e\xa4\"}"},
      {"quotes, backslash and control characters escaped",
       {{"s", "a\"b\\c\n\r\t\x01"}},
       R"({"s":"a\"b\\c\n\r\t\u0001"})"},
      {"invalid byte replaced", {{"s", "li\xffst"}}, "{\"s\":\"li\xef\xbf\xbdst\"}"},
      {"cut multi-byte sequence replaced", {{"s", "a\xc3"}}, "{\"s\":\"a\xef\xbf\xbd\"}"},
      {"invalid bytes in a key replaced", {{"\xfe", 1}}, "{\"\xef\xbf\xbd\":1}"},
      {"frames shape",
       {{"type", "frames"},
        {"generation", "g"},
        {"firstSample", 960},
        {"frames", {{1, -2}, {3, 4}}}},
       R"({"firstSample":960,"frames":[[1,-2],[3,4]],"generation":"g","type":"frames"})"},
  };
  for (const LineRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The line feed is added here, so each row also checks that serializeLine ends its line.
    EXPECT_EQ(serializeLine(row.value), row.line + "\n");
  }
}

TEST(EmitTest, ReplacedLineParsesStrictly) {
  // Three kinds of invalid UTF-8: an encoded surrogate, an overlong slash and a byte that occurs
  // in no valid sequence.
  const std::string line = serializeLine({{"error", "bad \xed\xa0\x80 \xc0\xaf \xff"}});
  const json back = json::parse(line);  // strict: throws on invalid UTF-8
  // The replacement character is encoded as EF BF BD, so a remaining FF could only be the original
  // byte.
  EXPECT_EQ(back.at("error").get<std::string>().find('\xff'), std::string::npos);
}

TEST(EmitTest, WritesOneLineAndFlushes) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  // The members are given out of order on purpose; the expected line has id first.
  emit({{"ok", true}, {"id", 3}}, stream);
  // Read through a second descriptor: only flushed bytes are visible there.
  std::string text(64, '\0');
  // pread goes to the descriptor beneath the stream and bypasses the stream's own buffer. Without
  // a flush in emit it would find nothing, and the comparison below would fail.
  const ssize_t got = ::pread(fileno(stream), text.data(), text.size(), 0);
  // A failed read gives -1, which would turn into a huge size in the resize below.
  ASSERT_GE(got, 0);
  // Drops the unused zero bytes of the 64-byte buffer, which would otherwise count in the
  // comparison.
  text.resize(static_cast<std::size_t>(got));
  std::fclose(stream);
  EXPECT_EQ(text, "{\"id\":3,\"ok\":true}\n");
}

}  // namespace
}  // namespace orvel
