// Request handling in-process, over an engine with no devices. Where the process tests can
// only reach the idle engine, these also give the engine a current generation and a bare
// output endpoint (no device behind it), to show the output commands' own steps and what a
// failure does to the configuration.
#include "request_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emit.h"
#include "no_device_backend.h"

namespace orvel {
namespace {

using nlohmann::json;

// The identifier that activate gives its endpoint. Many rows below spell it out inside raw
// strings, so a change here must be made there as well.
const std::string kOutput = "native:out:speaker";

// Runs a library call that must throw and returns its message, so that expectations follow the
// linked library's own wording. If nothing is thrown the test is marked as failed, and the empty
// string only lets the function return.
std::string libraryMessage(const std::function<void()>& failing) {
  try {
    failing();
  } catch (const json::exception& error) {
    return error.what();
  }
  ADD_FAILURE() << "the library accepted it";
  return "";
}

// Builds a play request with the given number of equal samples for the current generation and
// output. A count of 0 gives an empty array, and id 0 gives a request that is not answered on
// success.
std::string samplesLine(std::size_t count, std::int16_t value = 1, int id = 1) {
  std::string line = "{\"deviceId\":\"" + kOutput +
                     "\",\"generation\":\"g1\",\"id\":" + std::to_string(id) +
                     ",\"op\":\"play\",\"samples\":[";
  // The comma goes before each sample but the first, so the array has no trailing comma.
  for (std::size_t i = 0; i < count; ++i) line += (i ? "," : "") + std::to_string(value);
  return line + "]}";
}

// Gathers in written_ both the lines that the engine emits by itself and the ones the handler
// writes, so a test sees them in the order they were produced.
class RequestHandlerTest : public ::testing::Test {
 protected:
  RequestHandlerTest()
      : engine_(test::noDeviceBackend(),
                [this](const json& line) { written_ += serializeLine(line); }) {}

  // An active configuration without devices: the current generation and one output.
  Endpoint& activate() {
    engine_.generation = "g1";
    engine_.outputs.push_back(std::make_unique<Endpoint>(kOutput, false));
    // The endpoint is held by pointer, so the reference survives growth of the vector, but not the
    // end of the configuration, which empties outputs.
    return *engine_.outputs.back();
  }

  // Clears what earlier requests and stops have written, so the result holds the lines of this
  // request alone.
  std::string handle(const std::string& line) {
    written_.clear();
    handleRequest(engine_, line, [this](std::string_view written) { written_ += written; });
    return written_;
  }

  Engine engine_;
  std::string written_;
};

// The reply form of a failure, for requests with a nonzero id. It is built by serializeLine
// because library messages can hold characters that need escaping.
std::string failure(const std::string& message, std::int64_t id) {
  return serializeLine({{"error", message}, {"id", id}, {"ok", false}});
}

// The event form of a failure, for requests without a usable id. The generation is the engine's
// current one when the request failed, not the one named in the request.
std::string event(const std::string& message, const std::string& generation) {
  return serializeLine({{"error", message}, {"generation", generation}, {"type", "error"}});
}

// One request against a freshly activated configuration, with the exact output and whether the
// configuration outlives it.
struct ActiveRow {
  std::string name;
  std::string line;
  std::string out;
  bool stillActive;  // the configuration survives the request
};

// A failure that can be answered by id leaves the configuration running. A failure without an id,
// or on a line that cannot be read, stops it and reports the generation that was active. The
// generation is checked before the deviceId and the samples: a request for g2 with no deviceId and
// an empty samples array is still called stale.
TEST_F(RequestHandlerTest, OutputCommandsAgainstAnActiveConfiguration) {
  const std::string stale = "Stale audio generation.";
  const std::string notActive = "Output is not part of the active configuration.";
  const std::string frameSize = "Invalid playback frame size.";
  const std::string noDeviceId = libraryMessage([] { (void)json::object().at("deviceId"); });
  const std::string noSamples = libraryMessage([] { (void)json::object().at("samples"); });
  // The three conversions below fail in different places: the samples member is no array, one
  // element is no number, and the volume is no number. Each has its own library message.
  const std::string samplesNotArray =
      libraryMessage([] { (void)json(5).get<std::vector<std::int16_t>>(); });
  const std::string sampleNotNumber = libraryMessage([] { (void)json("a").get<std::int16_t>(); });
  const std::string noVolume = libraryMessage([] { (void)json::object().at("volume"); });
  const std::string volumeNotNumber = libraryMessage([] { (void)json("x").get<float>(); });
  // The closing brace is left out on purpose, so that each row can append its own members and then
  // close the object.
  const std::string play = R"({"deviceId":"native:out:speaker","generation":"g1","op":"play")";

  // The limits are tested on both sides. 24000 samples pass while 24001 and 0 fail; -32768 and
  // 32767 pass while -32769 and 32768 fail. A sample may be written as a float if its value is
  // whole, so -1.0 passes and 0.5 does not.
  const std::vector<ActiveRow> rows = {
      {"play accepted", samplesLine(3), "{\"id\":1,\"ok\":true}\n", true},
      {"play without id accepted silently", play + R"(,"samples":[1]})", "", true},
      {"play of 24000 samples", samplesLine(24000), "{\"id\":1,\"ok\":true}\n", true},
      {"play of 24001 samples", samplesLine(24001), failure(frameSize, 1), true},
      {"play of no samples", samplesLine(0), failure(frameSize, 1), true},
      {"play of no samples, no id", play + R"(,"samples":[]})", event(frameSize, "g1"), false},
      {"samples missing", play + R"(,"id":2})", failure(noSamples, 2), true},
      {"samples not an array", play + R"(,"id":2,"samples":5})", failure(samplesNotArray, 2), true},
      {"sample not a number", play + R"(,"id":2,"samples":["a"]})", failure(sampleNotNumber, 2),
       true},
      {"sample above 16 bits", play + R"(,"id":2,"samples":[32768]})",
       failure("Playback samples must be 16-bit integers.", 2), true},
      {"sample below 16 bits", play + R"(,"id":2,"samples":[-32769]})",
       failure("Playback samples must be 16-bit integers.", 2), true},
      {"sample with a fraction", play + R"(,"id":2,"samples":[0.5]})",
       failure("Playback samples must be 16-bit integers.", 2), true},
      {"16-bit extremes", play + R"(,"id":2,"samples":[-32768,32767,0,-1.0]})",
       "{\"id\":2,\"ok\":true}\n", true},
      {"other generation",
       R"({"deviceId":"native:out:speaker","generation":"g2","id":3,"op":"play","samples":[1]})",
       failure(stale, 3), true},
      {"generation a prefix of the current one",
       R"({"deviceId":"native:out:speaker","generation":"g","id":3,"op":"flush"})",
       failure(stale, 3), true},
      {"generation missing", R"({"deviceId":"native:out:speaker","id":3,"op":"volume","volume":1})",
       failure(stale, 3), true},
      {"stale before the samples are looked at",
       R"({"generation":"g2","id":3,"op":"play","samples":[]})", failure(stale, 3), true},
      {"stale without id stops and reports the generation",
       R"({"deviceId":"native:out:speaker","generation":"g2","op":"volume","volume":1})",
       event(stale, "g1"), false},
      {"unknown output",
       R"({"deviceId":"native:out:other","generation":"g1","id":4,"op":"volume","volume":1})",
       failure(notActive, 4), true},
      {"an input's identifier is no output",
       R"({"deviceId":"native:in:speaker","generation":"g1","id":4,"op":"flush"})",
       failure(notActive, 4), true},
      {"unknown output without id",
       R"({"deviceId":"native:out:other","generation":"g1","op":"flush"})", event(notActive, "g1"),
       false},
      {"deviceId missing", R"({"generation":"g1","id":4,"op":"play","samples":[1]})",
       failure(noDeviceId, 4), true},
      {"volume missing",
       R"({"deviceId":"native:out:speaker","generation":"g1","id":5,"op":"volume"})",
       failure(noVolume, 5), true},
      {"volume not a number",
       R"({"deviceId":"native:out:speaker","generation":"g1","id":5,"op":"volume","volume":"x"})",
       failure(volumeNotNumber, 5), true},
      {"unknown op leaves the configuration alone", R"({"id":6,"op":"pause"})",
       failure("Unknown native audio command.", 6), true},
      {"malformed line stops it even with an id", R"({"id":6,"op":"stop")",
       event(libraryMessage([] {
               const json parsed = json::parse(R"({"id":6,"op":"stop")");
               (void)parsed;
             }),
             "g1"),
       false},
      {"list keeps it", R"({"id":7,"op":"list"})", "{\"devices\":[],\"id\":7,\"ok\":true}\n", true},
      {"stop ends it", R"({"id":8,"op":"stop"})", "{\"id\":8,\"ok\":true}\n", false},
  };
  for (const ActiveRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A row may leave its configuration active. Without this stop, activate would append a second
    // output and the count of 1 below would fail.
    engine_.stop();
    activate();
    EXPECT_EQ(handle(row.line), row.out);
    // A stop shows in two places, the cleared generation and the dropped outputs, and both must
    // agree with the row.
    EXPECT_EQ(engine_.generation, row.stillActive ? "g1" : "");
    EXPECT_EQ(engine_.outputs.size(), row.stillActive ? 1u : 0u);
  }
}

// Samples are divided by 32768, so 16384 becomes 0.5 and -32768 becomes exactly -1, while 32767
// stays just below 1. The quotients are exact in a float, so they can be compared for equality.
TEST_F(RequestHandlerTest, PlayQueuesTheSamplesAsFloats) {
  Endpoint& output = activate();
  ASSERT_EQ(
      handle(
          R"({"deviceId":"native:out:speaker","generation":"g1","id":1,"op":"play","samples":[0,16384,-32768,32767,-1]})"),
      "{\"id\":1,\"ok\":true}\n");
  // The buffer is larger than the request, so a count of 5 shows that nothing beyond the five
  // samples was queued.
  float queued[8] = {};
  ASSERT_EQ(output.ring.pop(queued, 8), 5u);
  EXPECT_EQ(queued[0], 0.0f);
  EXPECT_EQ(queued[1], 0.5f);
  EXPECT_EQ(queued[2], -1.0f);
  EXPECT_EQ(queued[3], 32767.0f / 32768.0f);
  EXPECT_EQ(queued[4], -1.0f / 32768.0f);
}

// The ring takes 65536 samples. Two blocks of 24000 leave room for 17536: a block of 17537 is
// refused, one of 17536 fills the ring to the last place, and then even a single sample is
// refused.
TEST_F(RequestHandlerTest, PlayFillsTheRingExactlyAndRefusesOneSampleMore) {
  Endpoint& output = activate();
  ASSERT_EQ(handle(samplesLine(24000)), "{\"id\":1,\"ok\":true}\n");
  ASSERT_EQ(handle(samplesLine(24000)), "{\"id\":1,\"ok\":true}\n");
  // The free space is smaller than the limit of 24000 samples in one request, so the refusal below
  // comes from the full ring and not from the frame size check.
  const std::size_t free = 65536 - 48000;
  EXPECT_EQ(handle(samplesLine(free + 1, 7)),
            failure("Playback fell behind; restart the conversation.", 1));
  EXPECT_EQ(output.ring.size(), 48000u) << "a refused block queues nothing";
  EXPECT_EQ(engine_.generation, "g1");
  EXPECT_EQ(handle(samplesLine(free, 7)), "{\"id\":1,\"ok\":true}\n");
  EXPECT_EQ(output.ring.size(), 65536u);
  // Id 0 turns the same refusal into an event that ends the configuration. The endpoint goes with
  // it, so output must not be used after this line.
  EXPECT_EQ(handle(samplesLine(1, 7, 0)),
            event("Playback fell behind; restart the conversation.", "g1"));
  EXPECT_EQ(engine_.generation, "");
}

// Volumes are held to the range 0 to 1, so -0.5 is stored as 0 and 2 as 1. The rows with 1e300 go
// beyond what a float can hold and must still end at the nearer limit.
TEST_F(RequestHandlerTest, VolumeIsClamped) {
  struct VolumeRow {
    std::string volume;
    float stored;
  };
  const std::vector<VolumeRow> rows = {{"-0.5", 0.0f},   {"2", 1.0f},    {"0.25", 0.25f},
                                       {"0", 0.0f},      {"1", 1.0f},    {"1e300", 1.0f},
                                       {"-1e300", 0.0f}, {"0.75", 0.75f}};
  Endpoint& output = activate();
  for (const VolumeRow& row : rows) {
    SCOPED_TRACE(row.volume);
    // No row expects 0.5, so a request that is answered but stores nothing fails the check.
    output.volume.store(0.5f);
    EXPECT_EQ(
        handle(
            R"({"deviceId":"native:out:speaker","generation":"g1","id":2,"op":"volume","volume":)" +
            row.volume + "}"),
        "{\"id\":2,\"ok\":true}\n");
    EXPECT_EQ(output.volume.load(), row.stored);
  }
}

TEST_F(RequestHandlerTest, FlushWaitsForTheOutputsCallback) {
  Endpoint& output = activate();
  // Gives the flush something to discard.
  ASSERT_EQ(handle(samplesLine(100)), "{\"id\":1,\"ok\":true}\n");
  const std::string flush =
      R"({"deviceId":"native:out:speaker","generation":"g1","id":9,"op":"flush"})";

  // Nothing runs the callback: the flush gives up and stays pending.
  EXPECT_EQ(handle(flush), failure("Output stopped responding.", 9));
  // The timed-out flush had an id, so the configuration and its endpoint remain for the second
  // half of the test.
  EXPECT_EQ(engine_.generation, "g1");

  // A stand-in for the device thread, calling the callback as the device would.
  std::atomic<bool> running{true};
  std::thread device([&output, &running] {
    float block[480];
    while (running.load()) {
      output.process(block, nullptr, 480);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_EQ(handle(samplesLine(100)), "{\"id\":1,\"ok\":true}\n");
  // The same request that timed out above succeeds now that another thread keeps calling process.
  EXPECT_EQ(handle(flush), "{\"id\":9,\"ok\":true}\n");
  running.store(false);
  // After the join nothing else touches the endpoint, so the checks below see its final state.
  device.join();
  EXPECT_EQ(output.ring.size(), 0u);
  EXPECT_FALSE(output.flushRequested.load());
}

// Shows how ids are converted. True counts as 1, and fractions are cut toward zero: 2.9 gives 2,
// -2.9 gives -2, and 0.5 gives 0, which means no reply. Numbers beyond 32 bits go to the nearer
// limit, so 3000000000 comes back as 2147483647. A string is not converted, even if it holds
// digits.
TEST_F(RequestHandlerTest, IdleEngineAnswers) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"id":1,"op":"list"})", "{\"devices\":[],\"id\":1,\"ok\":true}\n"},
      {R"({"id":2,"op":"stop"})", "{\"id\":2,\"ok\":true}\n"},
      {R"({"op":"stop"})", ""},
      {R"({"id":3,"op":"play"})", failure("Stale audio generation.", 3)},
      {R"({"op":"flush","generation":"g1"})", event("Stale audio generation.", "")},
      {R"({"id":true,"op":"stop"})", "{\"id\":1,\"ok\":true}\n"},
      // Outside the protocol's range: clamped, and never undefined.
      {R"({"id":1e300,"op":"stop"})", "{\"id\":2147483647,\"ok\":true}\n"},
      {R"({"id":-1e300,"op":"stop"})", "{\"id\":-2147483648,\"ok\":true}\n"},
      {R"({"id":3000000000,"op":"stop"})", "{\"id\":2147483647,\"ok\":true}\n"},
      {R"({"id":18446744073709551615,"op":"stop"})", "{\"id\":2147483647,\"ok\":true}\n"},
      {R"({"id":-3000000000,"op":"x"})", failure("Unknown native audio command.", -2147483648)},
      {R"({"id":-2147483648,"op":"stop"})", "{\"id\":-2147483648,\"ok\":true}\n"},
      {R"({"id":2.9,"op":"stop"})", "{\"id\":2,\"ok\":true}\n"},
      {R"({"id":-2.9,"op":"stop"})", "{\"id\":-2,\"ok\":true}\n"},
      {R"({"id":0.5,"op":"stop"})", ""},
      {R"({"id":"1","op":"stop"})",
       event(libraryMessage([] { (void)json("1").get<std::int32_t>(); }), "")},
      {R"("list")",
       event(libraryMessage([] { (void)json("list").value("id", std::int32_t{0}); }), "")},
  };
  for (const auto& [line, out] : rows) {
    SCOPED_TRACE(line);
    EXPECT_EQ(handle(line), out);
    EXPECT_EQ(engine_.generation, "");
  }
}

// A line the library cannot read gets the message its throwing parse would have given, to the
// byte, whichever way the line is read.
TEST_F(RequestHandlerTest, MalformedLinesGiveTheLibrarysOwnMessage) {
  // The command loop gives no output for an empty line, but handleRequest, called directly,
  // reports it as a parse failure. The library skips a leading byte order mark, so that line fails
  // only at its trailing x. The control byte stands in an ordinary literal between raw ones
  // because raw strings take no escapes.
  const std::vector<std::string> lines = {
      "",
      "   ",
      "{",
      R"({"id":1,"op":"stop")",
      R"({"id":1,"op":"stop"} x)",
      R"({"id":1,"op":"stop"}{})",
      "1 2",
      "[1,2",
      "nul",
      "tru",
      R"({"id":01})",
      R"({"id":1.})",
      R"({"id":-})",
      R"({"id":1e})",
      R"({id:1})",
      R"({"id":1,})",
      R"({"op":"st)"
      "\x01"
      R"(op"})",
      R"({"op":"\x"})",
      R"({"op":"\u12"})",
      R"({"op":"\ud800"})",
      R"({"op":"\ud800\u0041"})",
      "{\"op\":\"\xff\"}",
      "{\"op\":\"\xc3\"}",
      "\xef\xbb\xbf{}x",
      "/* comment */ {}",
      std::string(600, '[') + std::string(599, ']'),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const std::string message = libraryMessage([&line] {
      const json parsed = json::parse(line);
      (void)parsed;
    });
    // The event form is expected even for lines that contain an id, with an empty generation
    // because the engine is idle.
    EXPECT_EQ(handle(line), event(message, ""));
  }
}

}  // namespace
}  // namespace orvel
