// The command loop's line protocol as a parent sees it: exact bytes out for bytes in, over a
// sound server without devices (the replies here do not depend on any device).
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audio_process.h"

namespace orvel::test {
namespace {

// One exchange with the command loop. The name only labels failures, the input is everything the
// process reads, and out is compared byte for byte, so a row must spell out its line feeds.
struct ProtocolRow {
  std::string name;
  std::string input;
  std::string out;
};

class ProtocolProcessTest : public AudioProcessTest {
 protected:
  // Makes a separate run for each row, so no state passes from one row to the next. A refused
  // request still expects an empty error stream and exit status 0: failures belong on the output
  // as protocol lines and do not end the process.
  static void expectRows(const std::vector<ProtocolRow>& rows) {
    for (const ProtocolRow& row : rows) {
      SCOPED_TRACE(row.name);
      const CommandResult result = run(row.input);
      EXPECT_EQ(result.out, row.out);
      EXPECT_EQ(result.err, "");
      EXPECT_EQ(result.exitStatus, 0);
    }
  }
};

// The library's message for a line that fails where requests are parsed or their id is read.
std::string readFailure(const std::string& line) {
  // An empty message would mean the line did not fail to read, so the row using it rests on a
  // wrong premise. EXPECT is used because the ASSERT macros return without a value and cannot
  // stand in a function that returns a string.
  const std::string message = requestReadMessage(line);
  EXPECT_FALSE(message.empty()) << line;
  return errorEvent(message);
}

// Only a line feed ends a request. An empty line gives no output, but a line holding just a
// carriage return is not empty and goes to the parser, which refuses it. Before the line feed of a
// real request the same carriage return counts as JSON white space. Bytes after the last line feed
// are dropped whether or not they parse: with two stop requests and no final line feed, only id 1
// is answered.
TEST_F(ProtocolProcessTest, LineFraming) {
  expectRows({
      {"no input at all", "", ""},
      {"empty line: no output", "\n", ""},
      {"empty lines between requests",
       "\n{\"id\":1,\"op\":\"stop\"}\n\n\n{\"id\":2,\"op\":\"stop\"}\n",
       "{\"id\":1,\"ok\":true}\n{\"id\":2,\"ok\":true}\n"},
      {"lone carriage return is a line that fails to parse", "\r\n", readFailure("\r")},
      {"carriage return before the line feed is white space", "{\"id\":2,\"op\":\"stop\"}\r\n",
       "{\"id\":2,\"ok\":true}\n"},
      {"white space around the value", " \t{\"id\":2,\"op\":\"stop\"} \t\n",
       "{\"id\":2,\"ok\":true}\n"},
      {"text after the value fails even with an id", "{\"id\":3,\"op\":\"stop\"} x\n",
       readFailure("{\"id\":3,\"op\":\"stop\"} x")},
      {"second value on the line", "{\"id\":3,\"op\":\"stop\"}{\"id\":4,\"op\":\"stop\"}\n",
       readFailure("{\"id\":3,\"op\":\"stop\"}{\"id\":4,\"op\":\"stop\"}")},
      {"comments are not JSON", "{\"id\":3,\"op\":\"stop\"} // hi\n",
       readFailure("{\"id\":3,\"op\":\"stop\"} // hi")},
      {"unterminated last line is dropped",
       "{\"id\":1,\"op\":\"stop\"}\n{\"id\":2,\"op\":\"stop\"}", "{\"id\":1,\"ok\":true}\n"},
      {"unterminated garbage is dropped", "{\"id\":1,\"op\":\"stop\"}\nnot json",
       "{\"id\":1,\"ok\":true}\n"},
      {"requests are answered in order",
       "{\"id\":3,\"op\":\"stop\"}\n{\"id\":1,\"op\":\"nope\"}\n{\"id\":2,\"op\":\"list\"}\n",
       "{\"id\":3,\"ok\":true}\n"
       "{\"error\":\"Unknown native audio command.\",\"id\":1,\"ok\":false}\n"
       "{\"devices\":[],\"id\":2,\"ok\":true}\n"},
  });
}

TEST_F(ProtocolProcessTest, RepliesEventsAndTheIdZeroForm) {
  expectRows({
      {"list with an id", "{\"id\":7,\"op\":\"list\"}\n",
       "{\"devices\":[],\"id\":7,\"ok\":true}\n"},
      {"members in any order in, ascending out", "{\"op\":\"list\",\"id\":7}\n",
       "{\"devices\":[],\"id\":7,\"ok\":true}\n"},
      {"list without id: no line", "{\"op\":\"list\"}\n", ""},
      {"list with id 0: no line", "{\"id\":0,\"op\":\"list\"}\n", ""},
      {"stop while idle", "{\"id\":3,\"op\":\"stop\"}\n", "{\"id\":3,\"ok\":true}\n"},
      {"stop without id: no line", "{\"op\":\"stop\"}\n", ""},
      {"negative id", "{\"id\":-5,\"op\":\"stop\"}\n", "{\"id\":-5,\"ok\":true}\n"},
      {"largest id", "{\"id\":2147483647,\"op\":\"stop\"}\n", "{\"id\":2147483647,\"ok\":true}\n"},
      {"id far outside the protocol's range", "{\"id\":-1e300,\"op\":\"x\"}\n",
       "{\"error\":\"Unknown native audio command.\",\"id\":-2147483648,\"ok\":false}\n"},
      {"integral float id comes back as an integer", "{\"id\":4.0,\"op\":\"stop\"}\n",
       "{\"id\":4,\"ok\":true}\n"},
      {"unknown op with an id: failure reply", "{\"id\":4,\"op\":\"devices\"}\n",
       "{\"error\":\"Unknown native audio command.\",\"id\":4,\"ok\":false}\n"},
      {"op in capitals", "{\"id\":4,\"op\":\"LIST\"}\n",
       "{\"error\":\"Unknown native audio command.\",\"id\":4,\"ok\":false}\n"},
      {"unknown op without id: error event", "{\"op\":\"devices\"}\n",
       "{\"error\":\"Unknown native audio command.\",\"generation\":\"\",\"type\":\"error\"}\n"},
      {"unknown op with id 0: error event", "{\"id\":0,\"op\":\"\"}\n",
       "{\"error\":\"Unknown native audio command.\",\"generation\":\"\",\"type\":\"error\"}\n"},
      {"the loop goes on after failures",
       "{\"op\":\"x\"}\n{\"id\":9,\"op\":\"x\"}\n{\"id\":10,\"op\":\"stop\"}\n",
       "{\"error\":\"Unknown native audio command.\",\"generation\":\"\",\"type\":\"error\"}\n"
       "{\"error\":\"Unknown native audio command.\",\"id\":9,\"ok\":false}\n"
       "{\"id\":10,\"ok\":true}\n"},
  });
}

// The step that fails decides the form of the answer. When the line does not parse or its id
// cannot be read, there is no id to answer to, so even the line carrying id 5 gives an event. Once
// the id is read, a missing or mistyped op is answered with that id, as the rows with id 6 show.
TEST_F(ProtocolProcessTest, JsonLibraryMessagesPassOnUnchanged) {
  // The expected text is taken from the linked library itself, by making the same call fail here,
  // so the test does not depend on the wording of one library version.
  const auto missingOp = [] {
    try {
      (void)nlohmann::json::object().at("op");
    } catch (const nlohmann::json::exception& error) {
      return std::string(error.what());
    }
    // Reached only if the call did not throw. The empty string then fails the assertion below.
    return std::string();
  }();
  // Asking a number for a string throws the library's type error, which is what a request with a
  // numeric op must report.
  const auto opNotString = [] {
    try {
      (void)nlohmann::json(1).get<std::string>();
    } catch (const nlohmann::json::exception& error) {
      return std::string(error.what());
    }
    return std::string();
  }();
  // These stop the test before rows are built on an empty message, which would compare against a
  // meaningless expectation.
  ASSERT_FALSE(missingOp.empty());
  ASSERT_FALSE(opNotString.empty());
  // A braced list of pairs that each begin with a string becomes a JSON object. Its dump has no
  // line feed, so the rows add one.
  const nlohmann::json missingOpReply = {{"error", missingOp}, {"id", 6}, {"ok", false}};
  const nlohmann::json opNotStringReply = {{"error", opNotString}, {"id", 6}, {"ok", false}};
  expectRows({
      {"malformed JSON with an id", "{\"id\":5,\"op\":\"list\"\n",
       readFailure("{\"id\":5,\"op\":\"list\"")},
      {"not an object", "[1,2]\n", readFailure("[1,2]")},
      {"a bare number", "17\n", readFailure("17")},
      {"id is a string", "{\"id\":\"7\",\"op\":\"list\"}\n",
       readFailure("{\"id\":\"7\",\"op\":\"list\"}")},
      {"id is null", "{\"id\":null,\"op\":\"list\"}\n",
       readFailure("{\"id\":null,\"op\":\"list\"}")},
      {"id is an array", "{\"id\":[7],\"op\":\"list\"}\n",
       readFailure("{\"id\":[7],\"op\":\"list\"}")},
      {"id is an object", "{\"id\":{},\"op\":\"list\"}\n",
       readFailure("{\"id\":{},\"op\":\"list\"}")},
      {"op missing, with an id", "{\"id\":6}\n", missingOpReply.dump() + "\n"},
      {"op not a string, with an id", "{\"id\":6,\"op\":1}\n", opNotStringReply.dump() + "\n"},
      {"op missing, without id", "{}\n", errorEvent(missingOp)},
  });
}

// While nothing is active the generation is refused before the other members matter: several rows
// lack a deviceId or samples and still get the stale message. An empty or missing generation is
// refused too, although the idle engine reports an empty one itself. Stop carries no generation
// and succeeds when idle.
TEST_F(ProtocolProcessTest, OutputCommandsNeedAnActiveConfiguration) {
  const std::string stale = "{\"error\":\"Stale audio generation.\",\"id\":8,\"ok\":false}\n";
  // The same refusal for requests without an id.
  const std::string staleEvent =
      "{\"error\":\"Stale audio generation.\",\"generation\":\"\",\"type\":\"error\"}\n";
  expectRows({
      {"play",
       "{\"deviceId\":\"native:out:x\",\"generation\":\"g\",\"id\":8,\"op\":\"play\","
       "\"samples\":[1,2,3]}\n",
       stale},
      {"play without generation", "{\"deviceId\":\"native:out:x\",\"id\":8,\"op\":\"play\"}\n",
       stale},
      {"play with an empty generation", "{\"generation\":\"\",\"id\":8,\"op\":\"play\"}\n", stale},
      {"flush", "{\"deviceId\":\"native:out:x\",\"generation\":\"g\",\"id\":8,\"op\":\"flush\"}\n",
       stale},
      {"volume",
       "{\"deviceId\":\"native:out:x\",\"generation\":\"g\",\"id\":8,\"op\":\"volume\","
       "\"volume\":0.5}\n",
       stale},
      {"play without id", "{\"deviceId\":\"native:out:x\",\"generation\":\"g\",\"op\":\"play\"}\n",
       staleEvent},
      {"flush without id", "{\"op\":\"flush\"}\n", staleEvent},
      {"volume without id", "{\"op\":\"volume\",\"volume\":1}\n", staleEvent},
      {"stop with nothing running", "{\"id\":8,\"op\":\"stop\"}\n", "{\"id\":8,\"ok\":true}\n"},
  });
}

// The library's parse message quotes the offending bytes; the line written must still be
// valid JSON, and the loop must go on.
TEST_F(ProtocolProcessTest, InvalidUtf8GivesOneValidLine) {
  // In order: a byte that UTF-8 never uses, a lead byte followed by a quote instead of its
  // continuation, a line that is invalid from its first byte, and a surrogate, which UTF-8
  // forbids.
  const std::vector<std::string> badLines = {
      "{\"id\":1,\"op\":\"li\xffst\"}", "{\"id\":1,\"op\":\"\xc3\"}", "\xfe\xff",
      "{\"id\":1,\"op\":\"\xed\xa0\x80\"}",  // an encoded surrogate
  };
  for (const std::string& bad : badLines) {
    SCOPED_TRACE(bad);
    // The valid request after the bad line shows that the loop still reads and answers.
    const CommandResult result = run(bad + "\n{\"id\":2,\"op\":\"stop\"}\n");
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    const auto lineEnd = result.out.find('\n');
    // Without a line feed the position is npos, and adding 1 to it below would wrap to 0, so the
    // test must stop here.
    ASSERT_NE(lineEnd, std::string::npos);
    const std::string first = result.out.substr(0, lineEnd);
    // The rest must be exactly the second reply, which proves that the bad line produced one line
    // and no more.
    EXPECT_EQ(result.out.substr(lineEnd + 1), "{\"id\":2,\"ok\":true}\n");
    // Strict parsing: throws on any invalid UTF-8 left in the line.
    nlohmann::json event;
    ASSERT_NO_THROW(event = nlohmann::json::parse(first)) << first;
    // The three members are error, generation and type. An id would show up as a fourth.
    EXPECT_EQ(event.size(), 3u);
    EXPECT_EQ(event.value("type", ""), "error");
    // The default differs from the expected value, so a missing generation fails instead of
    // passing as an empty one.
    EXPECT_EQ(event.value("generation", "x"), "");
    EXPECT_NE(event.value("error", "").find("\xef\xbf\xbd"), std::string::npos)
        << "invalid bytes come out as U+FFFD";
    // The checks above show that the line is valid; this one fixes its exact bytes.
    EXPECT_EQ(first + "\n", errorEvent(requestReadMessage(bad)));
  }
}

}  // namespace
}  // namespace orvel::test
